// The client: TCP streams and UDP sessions of one outbound over one QUIC
// connection at a time, dialed on first use and abandoned when it fails.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace veltrane::transport::tuic::v5 {

enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  UdpRelayMode RelayMode = UdpRelayMode::Native;
  size_t MaxUdpRelayPacketSize = 1500;
  int64_t MaxOpenStreams = 100;
};

using DialFunc = std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr)>;

extern const Error ErrClientClosed;        // "tuic: client closed"
extern const Error ErrTooManyOpenStreams;  // "tuic: too many open streams"

// Packets received for one session, waiting for its reader. Datagrams are
// dropped, not held, once kMaxQueued wait.
class PacketQueue : public std::enable_shared_from_this<PacketQueue> {
 public:
  static constexpr size_t kMaxQueued = 128;
  explicit PacketQueue(asio::any_io_executor ex) : ex_(std::move(ex)), wake_(ex_) {}
  void Push(Packet p);
  void Close();
  void SetReadDeadline(net::TimePoint t);
  // On the queue's executor: the next packet, or closed / timeout.
  asio::awaitable<Result<Packet>> Pop();

 private:
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::deque<Packet> q_;
  bool closed_ = false;
  net::TimePoint deadline_ = net::kNoDeadline;
};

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
};

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOption opt, bool udp, DialFunc dial);
  ~Client();

  // A stream to dest (SOCKS form): the Connect goes first, the relayed
  // bytes follow at once with no reply awaited.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest);
  asio::awaitable<Result<std::shared_ptr<PacketSession>>> ListenPacket(Context::Ptr ctx);
  void Close();
  int64_t OpenStreams() const { return openStreams_.load(); }
  const ClientOption& Option() const { return opt_; }

 private:
  friend class PacketSession;
  Client(ClientOption opt, bool udp, DialFunc dial) : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)) {}
  asio::awaitable<Result<quic::ConnectionPtr>> getQuicConn(Context::Ptr ctx);
  asio::awaitable<void> sendAuthentication(quic::ConnectionPtr conn);
  // The readers hold the client weakly: a client dropped without Close
  // still closes its connection.
  static asio::awaitable<void> handleMessages(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  static asio::awaitable<void> handleUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr conn);
  void deliver(Packet p);
  // Abandons conn (the current one when null) when err is of the network
  // kind or the connection has ended.
  void deferQuicConn(const quic::ConnectionPtr& conn, const Error& err);
  void forceClose(quic::ConnectionPtr conn, const Error& err);
  // The five-second release of one stream's count.
  void releaseLater(quic::ConnectionPtr conn);
  bool acquire();

  const ClientOption opt_;
  const bool udp_;
  DialFunc dial_;
  std::mutex connMu_;
  quic::ConnectionPtr quicConn_;
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
  std::mutex udpMu_;
  std::map<uint16_t, std::weak_ptr<PacketQueue>> udpInput_;
};
using ClientPtr = std::shared_ptr<Client>;

// The network kind: time-outs, stateless resets, socket errors, and any
// connection that has ended (a peer's close would otherwise leave a dead
// connection installed for good).
bool IsNetworkError(const quic::Connection& conn, const Error& err);

}  // namespace veltrane::transport::tuic::v5
