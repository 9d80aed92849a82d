// The TUIC server: one QUIC listener serving versions 4 and 5 at once. Each
// stream and datagram goes to the version its first byte names; each
// version authenticates the connection on its own (version 4 by token,
// version 5 by user and exporter token), within AuthenticationTimeout of
// the handshake.
#pragma once

#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/server.h"
#include "core/transport/tuic/v4/server.h"
#include "core/transport/tuic/v5/server.h"

#include <chrono>
#include <memory>
#include <string>

namespace veltrane::transport::tuic {

using ServerUDPPacket = common::ServerUDPPacket;

struct ServerOption {
  common::HandleTcpFunc HandleTcpFn;
  common::HandleUdpFunc HandleUdpFn;
  common::TakeUdpFunc TakeUdpFn;  // in place of HandleUdpFn when set
  quic::TLSSettings TlsConfig;
  // Datagrams and 0-RTT are always on. 0-RTT runs under the TLS engine's
  // anti-replay: a static version-4 token in a replayed first flight would
  // otherwise be accepted again.
  quic::Config QuicConfig;
  v4::Tokens Tokens;  // empty: no version 4
  v5::Users Users;    // empty: no version 5
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{1000};
  size_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 32;
  std::string BBRProfile;
  // Told of a client whose token or user was wrong: its address.
  std::function<void(const net::Address& from)> RefusedFn;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Opens the listener on pc; its error is returned.
  static Result<std::shared_ptr<Server>> New(ServerOption opt, net::PacketConnPtr pc);
  // Accepts until the listener fails, and returns that error.
  asio::awaitable<Error> Serve();
  // What Serve does for each accepted connection: the controller, the
  // version handlers and their loops, on the connection's executor.
  void ServeConnection(quic::ConnectionPtr conn);
  void Close() { listener_->Close(); }
  net::Address Addr() const { return listener_->Addr(); }
  const quic::ListenerPtr& Listener() const { return listener_; }

 private:
  struct Conn;
  Server(ServerOption opt, quic::ListenerPtr l);
  asio::awaitable<void> handle(std::shared_ptr<Conn> c);
  static void datagrams(const std::shared_ptr<Conn>& c);
  static asio::awaitable<void> streams(std::shared_ptr<Conn> c);
  static asio::awaitable<void> stream(std::shared_ptr<Conn> c, quic::StreamPtr s);
  static asio::awaitable<void> uniStreams(std::shared_ptr<Conn> c);
  static asio::awaitable<void> uniStream(std::shared_ptr<Conn> c, quic::StreamPtr s);

  ServerOption opt_;
  common::HandlerOption v4opt_, v5opt_;
  std::shared_ptr<const v4::Tokens> tokens_;
  std::shared_ptr<const v5::Users> users_;
  quic::ListenerPtr listener_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace veltrane::transport::tuic
