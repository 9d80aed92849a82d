// The version-4 client: the token authenticates the connection, every TCP
// stream waits for the server's Response (or reads it on its first read
// with FastOpen), and UDP packets travel whole, never fragmented.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v4/protocol.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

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

class Client;

// One UDP association of the client.
class PacketSession final : public net::PacketConn {
 public:
  PacketSession(std::shared_ptr<Client> c, quic::ConnectionPtr conn, uint32_t id);
  ~PacketSession() override;
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { SetReadDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { queue_->SetReadDeadline(t); }
  const std::shared_ptr<PacketQueue>& queue() const { return queue_; }
  void SetWriteDeadline(net::TimePoint) override {}
  uint32_t ID() const { return id_; }

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  quic::ConnectionPtr conn_;
  uint32_t id_;
  std::shared_ptr<PacketQueue> queue_;
  std::atomic<bool> closed_{false};
};

class Client final : public common::ClientBase {
 public:
  static std::shared_ptr<Client> New(ClientOption opt, bool udp, DialFunc dial);

  // The Connect, then the server's Response: 0xFF fails with "connect
  // failed". With FastOpen the stream comes back at once and its first
  // read takes the Response.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx) override;
  const ClientOption& Option() const { return opt_; }

 private:
  friend class PacketSession;
  Client(ClientOption opt, bool udp, DialFunc dial)
      : ClientBase("TuicV4", udp, opt.MaxOpenStreams, std::move(dial)), opt_(std::move(opt)) {}
  std::shared_ptr<Client> self() { return std::static_pointer_cast<Client>(shared_from_this()); }
  void startTasks(const quic::ConnectionPtr& conn) override;
  void closeSessions() override;
  asio::awaitable<void> sendAuthentication(quic::ConnectionPtr conn);
  static asio::awaitable<void> handleMessages(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  static asio::awaitable<void> handleUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  void deliver(Packet p);

  const ClientOption opt_;
  common::SessionTable<uint32_t, Packet> sessions_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::tuic::v4
