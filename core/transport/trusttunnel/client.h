// The TrustTunnel client: one HTTP transport per Client, HTTP/2 (prior
// knowledge, over the stream transports' TLS layer) or HTTP/3 (over QUIC),
// every tunnel a CONNECT stream on it; PoolClient spreads tunnels over
// several Clients.
#pragma once

#include "core/common/http2/http2.h"
#include "core/transport/trusttunnel/conn.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/vmess/tls.h"

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::transport::trusttunnel {

// A stream connection to the given "host:port".
using StreamDialer = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, const std::string& address)>;

struct ClientOptions {
  StreamDialer Dialer;
  // HTTP/3: the UDP socket of each QUIC dial, and the dial options.
  tuic::common::PacketDialerPtr PacketDialer;
  std::function<std::vector<dialer::Option>()> DialOptions;
  std::string Server;  // "host:port"
  std::string Username, Password;
  vmess::TLSConfig TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
  // How long a client stays without a new tunnel before a health check
  // (a setting for tests; the outbound keeps the default).
  std::chrono::milliseconds HealthCheckInterval{7000};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // No network work: the transport dials at the first tunnel.
  static Result<std::shared_ptr<Client>> New(Context::Ptr ctx, ClientOptions options);
  ~Client();

  // Returns once the HTTP layer holds a connection for the request, before
  // the server's answer: a refusal meets the caller at its first read or
  // write ("unexpected status code: 407").
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, const std::string& target);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx);
  // A "_check" CONNECT without a body straight on the transport.
  asio::awaitable<Error> HealthCheck(Context::Ptr ctx);
  // Closes every connection of the transport, so open tunnels fail, and
  // stops health checks.
  Error Close();

  int64_t Count() const { return count_.load(); }
  const std::string& Auth() const { return auth_; }
  int64_t HealthChecksSent() const { return checks_.load(); }

  // The HTTP/2 or HTTP/3 transport under the tunnels.
  class roundTripper;

 private:
  Client() = default;
  http2::Headers connectHeaders(std::string userAgent) const;
  asio::awaitable<Error> roundTrip(Context::Ptr ctx, const httpConnPtr& conn, std::string authority,
                                   std::string userAgent);
  void start(const asio::any_io_executor& ex);
  void rearm() { lastTunnel_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  static asio::awaitable<void> loopHealthCheck(std::shared_ptr<Client> self);

  Context::Ptr ctx_;
  StreamDialer dialer_;
  std::string server_;
  std::string auth_;
  std::shared_ptr<roundTripper> roundTripper_;
  std::once_flag startOnce_;
  bool healthCheck_ = false;
  std::chrono::milliseconds healthInterval_{7000};
  std::mutex healthMu_;
  std::shared_ptr<asio::steady_timer> healthCheckTimer_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastTunnel_{0};
  std::atomic<int64_t> checks_{0};
  std::atomic<int64_t> count_{0};
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // The first client is made at once; its error is returned.
  static Result<std::shared_ptr<PoolClient>> New(Context::Ptr ctx, ClientOptions options);

  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, const std::string& target);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx);
  // Closes and drops every client; a later tunnel makes a fresh one.
  Error Close();

  std::vector<ClientPtr> Clients() const;
  int maxConnections() const { return maxConnections_; }
  int minStreams() const { return minStreams_; }
  int maxStreams() const { return maxStreams_; }

 private:
  Result<ClientPtr> getClient();
  Result<ClientPtr> newTransportLocked();

  mutable std::mutex mutex_;
  int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  Context::Ptr ctx_;
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace veltrane::transport::trusttunnel
