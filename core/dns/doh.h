// DNS over HTTPS (RFC 8484 GET): one HTTP client per upstream, shared by all
// queries, thrown away and made anew after a failed exchange. HTTP/1.1 and
// HTTP/2; HTTP/3 needs QUIC, which this build lacks.
#pragma once

#include "core/dns/client.h"
#include "core/dns/http_transport.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::dns {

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
  // The current client's transport, or none (tests).
  std::shared_ptr<http::Transport> currentTransport();

 private:
  struct httpClient {
    std::shared_ptr<http::Transport> transport;
  };
  using ClientPtr = std::shared_ptr<httpClient>;

  Result<std::pair<ClientPtr, bool>> getClient(const Context::Ptr& ctx);
  Result<ClientPtr> createClient(const Context::Ptr& ctx);
  Result<std::shared_ptr<http::Transport>> createTransport(const Context::Ptr& ctx);
  Result<ClientPtr> resetClient(const Context::Ptr& ctx, const Error& cause);
  asio::awaitable<Result<dnsmsg::Msg>> exchangeHTTPS(Context::Ptr ctx, ClientPtr c, const dnsmsg::Msg& q);
  static Error closeClient(httpClient& c);

  std::mutex clientMu_;
  ClientPtr client_;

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
