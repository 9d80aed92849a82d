// DNS over TLS: one query at a time per connection, with up to eight idle
// connections kept for reuse (most recently returned first).
#pragma once

#include "core/common/deque/deque.h"
#include "core/dns/client.h"
#include "core/dns/wait.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::dns {

inline constexpr int64_t kMaxIdleTLSConns = 8;

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  dnsOverTLS(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
             std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  ~dnsOverTLS() override;

  // "tls://host:port"
  std::string Address() const override;
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  // Closes the idle connections.
  void ResetConnection() override;
  Error Close();

  int64_t idleCount() const;

 private:
  static asio::awaitable<void> exchangeTask(std::shared_ptr<dnsOverTLS> self, Context::Ptr ctx,
                                            std::vector<uint8_t> query, uint16_t id, size_t udpSize,
                                            Slot<Result<dnsmsg::Msg>>::Ptr slot);
  asio::awaitable<Result<net::ConnPtr>> dialTLS(Context::Ptr ctx);
  void putIdle(net::ConnPtr c);

  std::string port_;
  std::string host_;
  DNSDialerPtr dialer_;
  bool skipCertVerify_ = false;
  std::string nameCertVerify_;
  bool disableReuse_ = false;
  mutable std::mutex access_;
  deque::Deque<net::ConnPtr> connections_;
};

std::shared_ptr<dnsOverTLS> newDoTClient(std::string addr, std::shared_ptr<resolver::Resolver> r,
                                         const std::map<std::string, std::string>& params,
                                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

}  // namespace veltrane::dns
