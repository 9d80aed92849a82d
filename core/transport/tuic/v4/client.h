// The version-4 client: the token authenticates the connection, every TCP
// stream waits for the server's Response (or reads it on its first read
// with FastOpen), and UDP packets travel whole, never fragmented.
#pragma once

#include "core/transport/tuic/common/client_frame.h"
#include "core/transport/tuic/v4/protocol.h"

#include <chrono>
#include <memory>

namespace veltrane::transport::tuic::v4 {

using common::UdpRelayMode;

struct ClientOption {
  std::array<uint8_t, 32> Token{};  // GenTKN of the configured text
  UdpRelayMode RelayMode = UdpRelayMode::Native;
  // The time allowed for the Response to a Connect; 0: no limit.
  std::chrono::milliseconds RequestTimeout{0};
  size_t MaxUdpRelayPacketSize = 1500;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 100;
};

using common::DialFunc;
using common::ErrClientClosed;
using common::ErrTooManyOpenStreams;
using PacketQueue = common::PacketQueue<Packet>;

extern const Error ErrConnectFailed;  // "connect failed"

// What sets version 4 apart in the client.
struct ClientVersion {
  using Wire = v4::Wire;
  using Packet = v4::Packet;
  using Option = ClientOption;
  using Reassembly = common::NoReassembly;
  static constexpr const char* kName = "TuicV4";
  static constexpr size_t kPacketOverhead = PacketOverhead;
  static constexpr auto ReadPacketWithHead = v4::ReadPacketWithHead;
  // A TCP client reads neither datagrams nor unidirectional streams.
  static bool ReadsDatagrams(const Option& o, bool udp) { return udp && o.RelayMode == UdpRelayMode::Native; }
  // The token is the same for every connection: it may leave in early data.
  static asio::awaitable<Error> SendAuthentication(const Option& o, const quic::ConnectionPtr& conn);
  // The server's Response: 0xFF fails with "connect failed". With FastOpen
  // the stream comes back at once and its first read takes the Response.
  static asio::awaitable<Result<net::ConnPtr>> Established(const Option& o, std::shared_ptr<common::StreamConn> s);
  static uint32_t DrawId() { return common::Random32(); }  // any 32-bit value
  // No fragmentation: a packet either fits the relay size or is refused.
  static std::error_code CheckSize(const Option& o, size_t n);
  static std::optional<Error> SendNow(const Option& o, const quic::ConnectionPtr& conn, uint32_t id,
                                      const Address& addr, std::span<const uint8_t> b);
  static asio::awaitable<Error> SendPacket(const Option& o, const quic::ConnectionPtr& conn, uint32_t id,
                                           const Address& addr, std::span<const uint8_t> b);
};

using Client = common::ClientT<ClientVersion>;
using PacketSession = common::PacketSessionT<ClientVersion>;
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::tuic::v4

extern template class veltrane::transport::tuic::common::ClientT<veltrane::transport::tuic::v4::ClientVersion>;
extern template class veltrane::transport::tuic::common::PacketSessionT<veltrane::transport::tuic::v4::ClientVersion>;
