// DNS over HTTPS (RFC 8484 GET): one HTTP client per upstream, shared by all
// queries, thrown away and made anew after a failed exchange. HTTP/1.1 and
// HTTP/2 over TLS, or HTTP/3 over QUIC when allowed: with both families
// allowed, one QUIC handshake races one TLS handshake when a client is made.
#pragma once

#include "core/common/http3/http3.h"
#include "core/common/net/sync.h"
#include "core/common/quic/quic.h"
#include "core/dns/client.h"
#include "core/dns/http_transport.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace veltrane::dns {

// The QUIC settings of a DoH client, replaced whole after "0-RTT rejected".
struct quicConfigState {
  std::mutex guard;  // quicConfigGuard
  quic::Config config;
};

// The HTTP/3 transport as DoH uses it: requests go as "GET_0RTT", on the
// cached connection first; after Close every request fails.
class http3Transport {
 public:
  explicit http3Transport(std::shared_ptr<http3::Transport> base) : baseTransport(std::move(base)) {}
  asio::awaitable<Result<http::Response>> RoundTrip(Context::Ptr ctx, http::Request req);
  Error Close();
  void CloseIdleConnections();
  const std::shared_ptr<http3::Transport>& base() const { return baseTransport; }

 private:
  std::shared_ptr<http3::Transport> baseTransport;
  bool closed = false;
  std::shared_mutex mu;
};

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
               const std::map<std::string, std::string>& params, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
               std::string proxyName);
  ~dnsOverHTTPS() override;

  // The URL with any password shown as "xxxxx".
  std::string Address() const override { return addr_; }
  // Sends the query with id 0 and gives the reply the query's own id.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  // Closes the current HTTP client; the next query makes a new one.
  void ResetConnection() override;
  Error Close();

  const std::vector<std::string>& httpVersions() const { return httpVersions_; }
  // The current client's transports, or none (tests).
  std::shared_ptr<http::Transport> currentTransport();
  std::shared_ptr<http3Transport> currentH3Transport();
  quic::Config getQUICConfig();

 private:
  struct httpClient {
    std::shared_ptr<http::Transport> transport;  // HTTP/1.1 and HTTP/2
    std::shared_ptr<http3Transport> h3;          // or HTTP/3
  };
  using ClientPtr = std::shared_ptr<httpClient>;

  asio::awaitable<Result<std::pair<ClientPtr, bool>>> getClient(Context::Ptr ctx);
  asio::awaitable<Result<ClientPtr>> createClient(Context::Ptr ctx);
  asio::awaitable<Result<ClientPtr>> createTransport(Context::Ptr ctx);
  asio::awaitable<Result<std::shared_ptr<http3Transport>>> createTransportH3(Context::Ptr ctx,
                                                                            std::shared_ptr<const tls::Config> tlsCfg);
  asio::awaitable<Result<std::string>> probeH3(Context::Ptr ctx, std::shared_ptr<const tls::Config> tlsCfg);
  asio::awaitable<Result<ClientPtr>> resetClient(Context::Ptr ctx, Error cause);
  void resetQUICConfig();
  asio::awaitable<Result<dnsmsg::Msg>> exchangeHTTPS(Context::Ptr ctx, ClientPtr c, const dnsmsg::Msg& q);
  static Error closeClient(httpClient& c);

  // clientMu: held (asynchronously) while a client is made; the pointer
  // itself under a short lock, so ResetConnection never waits for a race.
  net::AsyncMutex clientMu_;
  std::mutex clientPtrMu_;
  ClientPtr client_;
  std::shared_ptr<quicConfigState> quic_;
  std::shared_ptr<quic::SessionCache> sessions_ = std::make_shared<quic::SessionCache>(4);

  Error urlErr_;
  std::string scheme_;
  std::string host_;       // without brackets
  std::string port_;
  std::string authority_;  // host[:port] as in the URL
  std::string path_;
  std::string basicAuth_;  // the Authorization value, when the URL has a user

  std::vector<std::string> httpVersions_;
  DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_ = false;
  std::string nameCertVerify_;
};

std::shared_ptr<dnsOverHTTPS> newDoHClient(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
                                           const std::map<std::string, std::string>& params,
                                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                           std::string proxyName);


}  // namespace veltrane::dns
