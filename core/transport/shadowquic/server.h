// The ShadowQUIC server: on every accepted QUIC connection the configured
// controller, then each bidirectional stream by its command: TCP to the
// owner's HandleTcpFn, UDP associations whose packets go to HandleUdpFn one
// after the other (or to TakeUdpFn as they arrive), and extensions (connection statistics, Brutal
// negotiation) answered here.
#pragma once

#include "core/transport/shadowquic/udp.h"

#include <functional>
#include <memory>
#include <string>

namespace veltrane::transport::shadowquic {

// One UDP packet of an association. WriteBack replies through it with from
// as the source the client sees.
struct ServerUDPPacket {
  AssociationPtr assoc;
  buf::Buffer data;
  std::shared_ptr<const socks5::Addr> destination;  // as the client announced it
  // "shadowquic-<association id>" over the client's address: one per live
  // association, never one a closed association had.
  net::Address source;
  net::Address inAddr;
  std::string user;  // the JLS user; empty without JLS
  asio::awaitable<std::error_code> WriteBack(std::span<const uint8_t> payload, const net::Address& from) const {
    return assoc->WriteTo(payload, from);
  }
};

struct ServerOption {
  // Owns the stream when it returns no error; an error closes it.
  std::function<asio::awaitable<Error>(net::ConnPtr conn, socks5::Addr dest, std::string user)> HandleTcpFn;
  std::function<asio::awaitable<void>(ServerUDPPacket packet)> HandleUdpFn;
  // Takes one packet without waiting, in place of HandleUdpFn when set:
  // called from the connection's receive path with no task or coroutine
  // per packet. packet is the server's and is used again for the next
  // one; move out what is kept.
  std::function<void(ServerUDPPacket& packet)> TakeUdpFn;
  quic::TLSSettings TLSConfig;
  // Datagrams and 0-RTT are always on, and strangers' datagrams draw
  // nothing (silentToStrangers).
  quic::Config QUICConfig;
  std::string CongestionController;
  uint64_t SendBPS = 0;     // the cap of our sending rate under Brutal; 0: none
  uint64_t ReceiveBPS = 0;  // sent in every Brutal answer
  bool IgnoreClientBandwidth = false;
  int64_t CWND = 0;
  std::string BBRProfile;
};

// What a Brutal request with the client's rate makes of the server's
// controller: nothing and no answer (fail), "bbr" and declined, or Brutal
// at a rate.
struct BrutalDecision {
  bool answer = false;
  bool declined = false;
  uint64_t brutalRate = 0;  // 0: "bbr"
};
BrutalDecision DecideBrutal(const ServerOption& opt, uint64_t clientRate);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(ServerOption opt, net::PacketConnPtr pc);
  // Accepts until the listener fails, and returns that error.
  asio::awaitable<Error> Serve();
  // What Serve does for one accepted connection.
  ConnStatePtr ServeConnection(quic::ConnectionPtr conn);
  void Close() { listener_->Close(); }
  net::Address Addr() const { return listener_->Addr(); }
  const quic::ListenerPtr& Listener() const { return listener_; }

 private:
  Server(ServerOption opt, quic::ListenerPtr l) : opt_(std::move(opt)), listener_(std::move(l)) {}
  static asio::awaitable<void> handleConnection(std::shared_ptr<Server> srv, ConnStatePtr state);
  static asio::awaitable<void> handleStream(std::shared_ptr<Server> srv, ConnStatePtr state, quic::StreamPtr s);
  static asio::awaitable<void> handleExtension(std::shared_ptr<Server> srv, ConnStatePtr state, net::ConnPtr c);
  static asio::awaitable<void> handleAssociation(std::shared_ptr<Server> srv, AssociationPtr a);
  // The connection's JLS user when its JLS state is authenticated.
  std::string jlsUser(const ConnStatePtr& state) const;

  ServerOption opt_;
  quic::ListenerPtr listener_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace veltrane::transport::shadowquic
