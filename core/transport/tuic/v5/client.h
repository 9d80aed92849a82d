// The client: TCP streams and UDP sessions of one outbound over one QUIC
// connection at a time, dialed on first use and abandoned when it fails.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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

class Client;

// One UDP association of the client.
class PacketSession final : public net::PacketConn {
 public:
  PacketSession(std::shared_ptr<Client> c, quic::ConnectionPtr conn, uint16_t id);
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
  uint16_t ID() const { return id_; }

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  quic::ConnectionPtr conn_;
  uint16_t id_;
  std::shared_ptr<PacketQueue> queue_;
  DeFragger defrag_;
  std::atomic<bool> closed_{false};
  net::Address lastTo_;             // the last destination written to
  std::optional<Address> lastAddr_;  // and its encoding
};

class Client final : public common::ClientBase {
 public:
  static std::shared_ptr<Client> New(ClientOption opt, bool udp, DialFunc dial);

  // The Connect goes first, the relayed bytes follow at once with no reply
  // awaited.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx) override;
  const ClientOption& Option() const { return opt_; }

 private:
  friend class PacketSession;
  Client(ClientOption opt, bool udp, DialFunc dial)
      : ClientBase("TuicV5", udp, opt.MaxOpenStreams, std::move(dial)), opt_(std::move(opt)) {}
  std::shared_ptr<Client> self() { return std::static_pointer_cast<Client>(shared_from_this()); }
  void startTasks(const quic::ConnectionPtr& conn) override;
  void closeSessions() override;
  asio::awaitable<void> sendAuthentication(quic::ConnectionPtr conn);
  // The readers hold the client weakly: a client dropped without Close
  // still closes its connection.
  static asio::awaitable<void> handleMessages(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  static asio::awaitable<void> handleUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  void deliver(Packet p);

  const ClientOption opt_;
  common::SessionTable<uint16_t, Packet> sessions_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::tuic::v5
