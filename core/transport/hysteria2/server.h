// The Hysteria 2 server role on core/common/http3: a client authenticates
// with a POST to https://hysteria/auth carrying a password of the users
// table (answered 233), every other request meets the masquerade; then its
// proxy streams (frame type 0x401) are taken from HTTP/3 by the stream
// hijacker and its UDP sessions ride QUIC datagrams. What a stream or
// session reaches is the handlers' business: a listener hands them to the
// tunnel, the tests dial directly.
#pragma once

#include "core/common/http3/http3.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/hysteria2/obfs.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace veltrane::transport::hysteria2 {

// Who a stream or UDP session belongs to.
struct ConnInfo {
  std::string user;
  net::Address remote;  // the client's address as the QUIC connection sees it
};

// A proxy-stream request: the handler answers it once, by Accept (the
// stream then carries the target's bytes) or Reject (the client reads the
// message). One dropped unanswered is closed.
class TCPRequest {
 public:
  TCPRequest(net::ConnPtr stream, std::string target) : stream_(std::move(stream)), target_(std::move(target)) {}
  ~TCPRequest();
  const std::string& Target() const { return target_; }
  asio::awaitable<Result<net::ConnPtr>> Accept();
  asio::awaitable<void> Reject(std::string message);

 private:
  net::ConnPtr stream_;
  std::string target_;
  bool answered_ = false;
};

using TCPHandler = std::function<asio::awaitable<void>(ConnInfo, std::shared_ptr<TCPRequest>)>;
// A new UDP session: reads give a client's datagram with its destination
// (a name stays a name), writes send a reply as coming from the address
// given. It ends with the QUIC connection.
using UDPHandler = std::function<asio::awaitable<void>(ConnInfo, net::PacketConnPtr)>;

struct ServerConfig {
  // Password to user name. Every entry is compared in constant time.
  std::map<std::string, std::string> users;
  // Our send and receive rates in bytes per second; 0 when not set.
  uint64_t sendBPS = 0;
  uint64_t receiveBPS = 0;
  // Our sending ignores the rate the client declares (see Congestion).
  bool ignoreClientBandwidth = false;
  // Installs BBR on a connection that uses it.
  std::function<void(const quic::ConnectionPtr&)> bbr;
  // Serves what does not authenticate; without one it is answered 404.
  http3::Handler masquerade;
  bool udp = true;
  // The largest UDP message of a reply; longer replies are fragmented.
  size_t udpMTU = 1197;
  TCPHandler handleTCP;
  UDPHandler handleUDP;
  // Log lines of the server ("process connection from ...").
  std::function<void(const std::string&)> log;
  // Runs on every authentication request, with its outcome and the
  // receive rate the client declared.
  std::function<void(bool ok, uint64_t clientRX)> onAuth;
  // Told of an authentication request with a wrong password: the client's
  // address.
  std::function<void(const net::Address& from)> onRefused;
};

// What the server does with an authenticated connection's sending, and
// what it answers in Hysteria-CC-RX.
struct CongestionChoice {
  bool refuse = false;     // masqueraded: "BBR disabled by server"
  uint64_t brutalBPS = 0;  // 0: BBR
  std::string rxAnswer;    // our receive rate, or "auto"
};
CongestionChoice ChooseCongestion(const ServerConfig& cfg, uint64_t clientRX);

// The default masquerade: 404 "404 page not found".
asio::awaitable<void> NotFound(http3::StreamPtr st);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The QUIC settings every listener of the server should use: datagrams
  // on, the 30 s idle time-out and 10 s keep-alive, and windows of 8 MiB
  // per stream and 20 MiB per connection where base leaves 0.
  static quic::Config QUICConfig(quic::Config base = {}, uint64_t streamWindow = 0, uint64_t maxStreamWindow = 0,
                                 uint64_t connWindow = 0, uint64_t maxConnWindow = 0);

  static std::shared_ptr<Server> New(ServerConfig cfg);
  ~Server();

  // Accepts on l until it fails or Close; several listeners may be served
  // at once (port hopping, several addresses).
  asio::awaitable<Error> Serve(quic::ListenerPtr l);
  // Serves one QUIC connection (returns at once).
  void ServeConn(quic::ConnectionPtr qc);
  void Close();

  // Counters, for logs and tests.
  std::atomic<uint64_t> authOK{0}, authFailed{0}, tcpRequests{0}, udpSessions{0};
  std::atomic<uint64_t> udpFragments{0};  // received fragments of split messages

 private:
  explicit Server(ServerConfig cfg);
  struct Conn;
  std::shared_ptr<Conn> find(const quic::ConnectionPtr& qc) const;
  asio::awaitable<void> serveHTTP(http3::StreamPtr st);
  bool hijack(uint64_t frameType, const quic::ConnectionPtr& qc, const quic::StreamPtr& st, net::ConnPtr rest);
  void authenticated(const std::shared_ptr<Conn>& c);
  static asio::awaitable<void> serveTCP(std::shared_ptr<Server> self, ConnInfo info, net::ConnPtr rest);
  static asio::awaitable<void> serveUDP(std::shared_ptr<Server> self, std::shared_ptr<Conn> c);

  ServerConfig cfg_;
  std::shared_ptr<http3::Server> h3_;
  mutable std::mutex mu_;
  std::map<const quic::Connection*, std::shared_ptr<Conn>> conns_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace veltrane::transport::hysteria2
