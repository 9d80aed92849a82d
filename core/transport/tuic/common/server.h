// What the servers of both versions share: the callbacks of the owner, the
// record of one received UDP datagram, the authentication gate of one
// connection, and the interface of a version's handler that the server
// (core/transport/tuic/server.h) dispatches to by first byte.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/quic/quic.h"
#include "core/common/runtime/asio.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::tuic::common {

// The way replies of one association go back (datagrams, or a stream per
// packet), made once per association.
class UDPReplier {
 public:
  virtual ~UDPReplier() = default;
  virtual asio::awaitable<Error> Reply(std::vector<uint8_t> payload, net::Address from) = 0;
};

// A reply path as a callable: copied with each datagram for the price of a
// shared count, not a closure.
class UDPWriteBack {
 public:
  UDPWriteBack() = default;
  explicit UDPWriteBack(std::shared_ptr<UDPReplier> r) : r_(std::move(r)) {}
  asio::awaitable<Error> operator()(std::vector<uint8_t> payload, net::Address from) const {
    return r_->Reply(std::move(payload), std::move(from));
  }
  explicit operator bool() const { return r_ != nullptr; }

 private:
  std::shared_ptr<UDPReplier> r_;
};

// A value every datagram of an association shares, held once: a copy costs
// a shared count. Reads as the value itself.
template <class T>
class Shared {
 public:
  Shared() : v_(Empty()) {}
  explicit Shared(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_.get(); }
  operator const T&() const { return *v_; }
  bool empty() const { return v_->empty(); }
  friend bool operator==(const Shared& a, const T& b) { return *a.v_ == b; }

 private:
  static const std::shared_ptr<const T>& Empty() {
    static const auto e = std::make_shared<const T>();
    return e;
  }
  std::shared_ptr<const T> v_;
};

// The destination of an association's datagrams in SOCKS form.
class SharedSocksAddr : public Shared<socks5::Addr> {
 public:
  using Shared::Shared;
  operator socks5::AddrView() const { return **this; }
};

// One received UDP datagram. WriteBack sends a reply the way the request
// came, from the given source.
struct ServerUDPPacket {
  SharedSocksAddr Destination;
  std::vector<uint8_t> Data;
  Shared<std::string> User;  // version 5: the user's UUID text; version 4: empty
  // The datagram's source as the tunnel sees it: "tuic-<connection
  // UUID>-<association id>" over the client's address, one per
  // association of a connection.
  net::Address Source;
  net::Address InAddr;  // the server's QUIC address
  UDPWriteBack WriteBack;
};

// The owner's callbacks. HandleTcpFn owns the stream (positioned after its
// Connect) when it returns no error; an error closes the stream. user is
// the version-5 user's UUID text, empty in version 4.
using HandleTcpFunc = std::function<asio::awaitable<Error>(net::ConnPtr conn, socks5::Addr dest, std::string user)>;
using HandleUdpFunc = std::function<asio::awaitable<void>(ServerUDPPacket packet)>;
// Takes one datagram without waiting, in place of HandleUdpFunc when set:
// called from the connection's receive path with no task or coroutine per
// datagram. packet is the server's and is used again for the next one;
// move out what is kept.
using TakeUdpFunc = std::function<void(ServerUDPPacket& packet)>;

struct HandlerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  TakeUdpFunc TakeUdpFn;
  size_t MaxUdpRelayPacketSize = 1500;
  // Told of a client whose credential was wrong: its address.
  std::function<void(const net::Address& from)> RefusedFn;
};

// The listener a QUIC protocol server runs on pc: cfg with datagrams and
// 0-RTT on (early data under the TLS engine's anti-replay).
Result<quic::ListenerPtr> ListenEarlyData(net::PacketConnPtr pc, const quic::TLSSettings& tls, quic::Config cfg);

// The source address of an association's datagrams.
net::Address UDPSource(const std::string& connUUID, uint32_t assoc, const quic::Connection& conn);

// Decided once: accepted, or refused (a wrong credential, the time-out, the
// end of the connection). Every request waits here first. Lives on the
// connection's executor, so it needs no lock.
class AuthGate {
 public:
  explicit AuthGate(asio::any_io_executor ex) : gate_(std::move(ex)) {
    gate_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // False when an earlier call decided already.
  bool Decide(bool ok) {
    if (state_ != State::undecided) return false;
    state_ = ok ? State::accepted : State::refused;
    gate_.cancel();
    return true;
  }
  bool Accepted() const { return state_ == State::accepted; }
  // Waits for the decision; true when the client was accepted.
  asio::awaitable<bool> Authorized() {
    while (state_ == State::undecided) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return state_ == State::accepted;
  }

 private:
  enum class State { undecided, accepted, refused };
  asio::steady_timer gate_;
  State state_ = State::undecided;
};

// One version's side of one connection. All calls come on the connection's
// executor.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // One datagram whose first byte named this version, from the
  // connection's receive path; it must not wait.
  virtual void HandleMessage(std::span<const uint8_t> datagram) = 0;
  // A bidirectional stream whose first byte (peeked, not consumed) named
  // this version.
  virtual asio::awaitable<void> HandleStream(net::ConnPtr conn) = 0;
  // Closes the connection with AuthenticationTimeout unless decided.
  virtual void HandleTimeout() = 0;
  // The whole of a unidirectional stream (one command).
  virtual asio::awaitable<void> HandleUniStream(std::vector<uint8_t> command) = 0;
  // The connection ended: what still waits for a decision is refused.
  virtual void HandleEnd() = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

}  // namespace veltrane::transport::tuic::common
