// The client: TCP streams and UDP sessions of one outbound over one QUIC
// connection at a time, dialed on first use and abandoned when it fails.
#pragma once

#include "core/transport/tuic/common/client_frame.h"
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <memory>

namespace veltrane::transport::tuic::v5 {

using common::UdpRelayMode;

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  UdpRelayMode RelayMode = UdpRelayMode::Native;
  size_t MaxUdpRelayPacketSize = 1500;
  int64_t MaxOpenStreams = 100;
};

using common::DialFunc;
using common::ErrClientClosed;
using common::ErrTooManyOpenStreams;
using common::IsNetworkError;
using PacketQueue = common::PacketQueue<Packet>;

// What sets version 5 apart in the client.
struct ClientVersion {
  using Wire = v5::Wire;
  using Packet = v5::Packet;
  using Option = ClientOption;
  using Reassembly = DeFragger;
  static constexpr const char* kName = "TuicV5";
  static constexpr size_t kPacketOverhead = PacketOverhead;
  static constexpr auto ReadPacketWithHead = v5::ReadPacketWithHead;
  static bool ReadsDatagrams(const Option&, bool) { return true; }
  // After the handshake: the token is the connection's exporter.
  static asio::awaitable<Error> SendAuthentication(const Option& o, const quic::ConnectionPtr& conn);
  // The relayed bytes follow the Connect at once with no reply awaited.
  static asio::awaitable<Result<net::ConnPtr>> Established(const Option&, std::shared_ptr<common::StreamConn> s) {
    co_return net::ConnPtr(std::move(s));
  }
  // Ids 0..65534.
  static uint16_t DrawId() { return static_cast<uint16_t>(common::Random32() % 65535); }
  static std::error_code CheckSize(const Option& o, size_t n);
  static std::optional<Error> SendNow(const Option& o, const quic::ConnectionPtr& conn, uint16_t id,
                                      const Address& addr, std::span<const uint8_t> b);
  // Fragmented above the relay size or the path's datagram size.
  static asio::awaitable<Error> SendPacket(const Option& o, const quic::ConnectionPtr& conn, uint16_t id,
                                           const Address& addr, std::span<const uint8_t> b);
};

using Client = common::ClientT<ClientVersion>;
using PacketSession = common::PacketSessionT<ClientVersion>;
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::tuic::v5

extern template class veltrane::transport::tuic::common::ClientT<veltrane::transport::tuic::v5::ClientVersion>;
extern template class veltrane::transport::tuic::common::PacketSessionT<veltrane::transport::tuic::v5::ClientVersion>;
