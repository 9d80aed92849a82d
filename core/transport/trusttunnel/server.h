// The TrustTunnel server: CONNECT requests over HTTP/1.1 and HTTP/2 (by
// ALPN or by the client's preface) on TLS, and over HTTP/3 on QUIC, each
// checked for its Basic credentials and handed to a Handler as a stream
// (a TCP target), a packet connection ("_udp2") or answered at once
// ("_check", "_icmp").
//
// A listener wraps a Service in one of two ways: it hands Start its TCP
// listener and UDP socket and lets the service accept, or it accepts on
// its own workers and calls ServeConn for every connection (TLS runs
// there), keeping each connection on the worker that accepted it.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrane::http3 {
class Server;
}
namespace veltrane::httpserver {
struct Request;
class ResponseWriter;
}  // namespace veltrane::httpserver
namespace veltrane::quic {
class Listener;
}

namespace veltrane::transport::trusttunnel {

// What the handler learns of one tunnel.
struct InboundInfo {
  std::string Protocol = "trusttunnel";
  net::Address Source;       // the request's remote address
  net::Address Destination;  // the TCP target, or the first datagram's destination
  std::string User;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Both calls last as long as their tunnel; the HTTP stream ends when they
  // return. A write after that fails with the closed-connection error.
  virtual asio::awaitable<Error> NewConnection(Context::Ptr ctx, net::ConnPtr c, InboundInfo m) = 0;
  virtual asio::awaitable<Error> NewPacketConnection(Context::Ptr ctx, net::PacketConnPtr c, InboundInfo m) = 0;
};

struct ServiceOptions {
  Context::Ptr Ctx;
  std::shared_ptr<trusttunnel::Handler> Handler;
  std::map<std::string, std::string> Users;  // user name -> password
  // A request whose Basic credentials name no user or carry the wrong
  // password, with the client's address; an error line when unset.
  std::function<void(const net::Address& from)> OnRefused;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  // How long Close waits for open tunnels before it cuts them.
  std::chrono::milliseconds ShutdownTimeout{5000};
};

// tls, offering ALPN h2 and http/1.1 when it names no protocol: clients
// that pick HTTP/2 by ALPN alone would otherwise not speak it.
std::shared_ptr<const tls::Config> WithHTTPProtocols(std::shared_ptr<const tls::Config> tls);

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(ServiceOptions o);
  ~Service();

  // Serves tcp (HTTP/1.1 and HTTP/2, over TLS when tls is given; accepted
  // on ex, each connection served on its own executor) and udp (HTTP/3 over
  // QUIC, ALPN "h3"; needs tls), each when given. A QUIC listener that
  // cannot open is returned; the TCP side then already runs.
  Error Start(const asio::any_io_executor& ex, net::ListenerPtr tcp, net::PacketConnPtr udp,
              std::shared_ptr<const tls::Config> tls);
  // Serves one accepted TCP connection until it ends: the TLS handshake
  // with the configuration Start was given (or tls; a tls passed through
  // WithHTTPProtocols is not copied again), then HTTP. A deadline
  // the caller set on raw bounds the TLS handshake and is lifted after it;
  // handshakeBy, when set, bounds the first HTTP request too (later ones
  // get the HTTP idle time).
  asio::awaitable<void> ServeConn(net::ConnPtr raw, std::shared_ptr<const tls::Config> tls = nullptr,
                                  net::TimePoint handshakeBy = net::kNoDeadline);
  // Stops accepting, closes idle connections, waits up to ShutdownTimeout
  // for open tunnels, then closes everything. The time-out is returned.
  asio::awaitable<Error> Close();

  // The request handler of both HTTP servers.
  asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The user whose Basic credentials these are (passwords compared in
  // constant time); nothing when they do not match.
  std::optional<std::string> verify(std::string_view authorization) const;

 private:
  explicit Service(ServiceOptions o) : o_(std::move(o)) {}
  Error configHTTP3Server(net::PacketConnPtr udp, const tls::Config& tls);
  asio::awaitable<void> acceptLoop(net::ListenerPtr l);
  asio::awaitable<void> serveUDP2(httpserver::ResponseWriter& w, httpserver::Request& r, InboundInfo m);
  asio::awaitable<void> serveTCP(httpserver::ResponseWriter& w, httpserver::Request& r, InboundInfo m);

  struct ConnState {
    net::ConnPtr conn;
    int active = 0;  // requests being served
  };
  // A served connection's request count, by the peer's address text.
  void requestStarted(const std::string& remote);
  void requestEnded(const std::string& remote);

  ServiceOptions o_;
  std::shared_ptr<const tls::Config> tls_;
  net::ListenerPtr tcpListener_;
  net::PacketConnPtr udpConn_;
  std::shared_ptr<http3::Server> h3Server_;
  std::shared_ptr<quic::Listener> quicListener_;

  std::mutex mu_;
  bool closing_ = false;
  std::map<std::string, ConnState> conns_;
  std::shared_ptr<asio::steady_timer> drained_;  // cancelled when the last request ends during Close
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace veltrane::transport::trusttunnel
