// The Shadowsocks methods by name, for both sides: a client opens streams
// and datagram sockets that carry the destination in the protocol's request
// header; the server service reads that header and hands each stream and
// each client's datagrams to its handler.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/ss2022/ss2022.h"
#include "core/transport/socks5/socks5.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::shadowsocks::method {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

// "not available in this build", for methods whose cipher is still to come.
extern const Error ErrNotAvailable;

// What a Service::NewConnection error says of the client, tested with Is
// (the error keeps its own text): a first flight that does not open under
// the key (for a stream cipher, any unreadable request, since a wrong key
// only shows as garbage), one whose salt was seen before, or a request
// that opened but cannot be served. An error that is none of these is a
// client that left or went silent before its request was whole.
extern const Error ErrNotAuthenticated;
extern const Error ErrReplayed;
extern const Error ErrBadRequest;

class Method {
 public:
  virtual ~Method() = default;
  const std::string& Name() const { return name_; }
  // The stream to dest with the request header written at once.
  virtual asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c, socks5::AddrView dest) const = 0;
  // The stream to dest whose request header goes out with the first write
  // (or before the first read, when that comes first).
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr c, socks5::Addr dest) const = 0;
  // Datagrams through c to the server at server: each written datagram
  // carries its destination, each read one reports its source. Datagrams
  // from anywhere but server are dropped.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr c, net::Address server) const = 0;

 protected:
  explicit Method(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};
using MethodPtr = std::shared_ptr<const Method>;

// One of the names of the method table, exactly; "unknown method: <name>"
// for any other. now is the clock of the methods that stamp their headers
// (the 2022 ones), by default the engine's NTP-corrected clock. A 2022
// password is the base64 pre-shared key of the cipher's key size, or (AES
// forms) several joined by ':' for identity headers: the servers' identity
// PSKs on the way, then the user's.
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now = {});

// What a server does with what its clients ask for.
class Handler {
 public:
  virtual ~Handler() = default;
  // A client's stream to dest, already past the request header.
  virtual asio::awaitable<void> NewConnection(net::ConnPtr conn, net::Address dest) = 0;
  // A socket for one client's datagrams: WriteTo sends to a destination,
  // ReadFrom returns replies with their source.
  virtual asio::awaitable<Result<net::PacketConnPtr>> NewPacketSession(const net::Address& client) = 0;
};

// The server side of a method: classic (AEAD, stream or "none") or 2022,
// single user.
class Service {
 public:
  static constexpr std::chrono::seconds kUDPTimeout{300};

  // Takes the same names, keys and clock as CreateMethod. A 2022 service
  // refuses a request salt it saw before and headers stamped more than
  // 30 s away from now.
  static Result<std::shared_ptr<Service>> New(std::string_view name, std::string_view password,
                                              std::shared_ptr<Handler> handler, TimeFunc now = {});
  // A 2022 service (AES forms) that takes users by their identity header:
  // password is the service's own PSK, users the users' PSKs. A request
  // naming no user is closed without an answer.
  static Result<std::shared_ptr<Service>> NewWithUsers(std::string_view name, std::string_view password,
                                                       const std::vector<std::string>& users,
                                                       std::shared_ptr<Handler> handler, TimeFunc now = {});
  // Reads the request header of an accepted stream and hands it on; a
  // broken header is returned (see ErrNotAuthenticated) with the stream
  // left to the caller, who closes it (a listener holds it first, so a
  // prober learns nothing). Reserved names (UDP over TCP, the
  // multiplexer) go to the handler like any destination.
  asio::awaitable<Error> NewConnection(net::ConnPtr c);
  // Serves datagrams on udp until it is closed: a session per client
  // address, closed after kUDPTimeout (or udpTimeout) without traffic.
  asio::awaitable<void> ServePackets(net::PacketConnPtr udp);
  void SetUDPTimeout(std::chrono::milliseconds t) { udpTimeout_ = t; }

 private:
  Service(core::CipherPtr cipher, std::shared_ptr<Handler> handler)
      : cipher_(std::move(cipher)), handler_(std::move(handler)) {}
  Service(ss2022::CipherPtr cipher, std::shared_ptr<Handler> handler)
      : s2022_(std::move(cipher)), salts_(std::make_shared<ss2022::SaltFilter>()), handler_(std::move(handler)) {}
  asio::awaitable<Error> newConnection2022(net::ConnPtr c);
  asio::awaitable<void> servePackets2022(net::PacketConnPtr udp);
  core::CipherPtr cipher_;
  ss2022::CipherPtr s2022_;
  std::shared_ptr<ss2022::SaltFilter> salts_;
  std::shared_ptr<Handler> handler_;
  std::chrono::milliseconds udpTimeout_ = kUDPTimeout;
};

}  // namespace veltrane::transport::shadowsocks::method
