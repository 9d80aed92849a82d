// The engine's resolver: upstream groups raced per query, an answer cache
// with stale serving, one shared exchange per question, name-server
// policies, and a fallback group for addresses that filters distrust.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/singleflight/singleflight.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/rule.h"
#include "core/dns/client.h"
#include "core/dns/util.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::dns {

// One entry of a policy list: a domain pattern, or a matcher (GeoSite,
// rule sets), and the servers for the names it covers.
struct Policy {
  std::string Domain;
  std::shared_ptr<constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<constant::DomainMatcher>> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
};

// The clients for a domain, or none when the policy does not apply.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<dnsClientPtr> Match(std::string_view domain) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;
using dnsPolicyList = std::vector<dnsPolicyPtr>;

// 4096 entries for a size of 0; "arc" gives the ARC cache, anything else
// the LRU cache with stale serving.
dnsCachePtr newCache(const Config& c);

class Resolvers;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // A resolver over one group of clients with its own cache (no policies,
  // no fallback), for callers that build one directly.
  static std::shared_ptr<Resolver> New(std::vector<dnsClientPtr> main, dnsCachePtr cache,
                                       std::chrono::milliseconds ipv6Timeout = std::chrono::milliseconds(0));

  // True when the resolver has a main client.
  bool Invalid() const override { return !main_.empty(); }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr ctx, std::string host) override;
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr ctx, std::string host) override;
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr ctx, std::string host) override;
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr ctx, std::string host) override;
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ClearCache() override;
  void ResetConnection() override;

  // For tests and the benchmark.
  dnsCache& cache() { return *cache_; }
  const std::vector<dnsClientPtr>& mainClients() const { return main_; }
  const std::vector<dnsClientPtr>& fallbackClients() const { return fallback_; }
  const dnsPolicyList& policies() const { return *policy_; }
  const std::shared_ptr<Resolver>& defaultResolver() const { return defaultResolver_; }

  struct exchangeOutcome {
    std::shared_ptr<const dnsmsg::Msg> msg;
    Error err;
    int attempt = 0;  // how many failed runs came before this one
  };

 private:
  friend std::shared_ptr<Resolvers> NewResolver(Config config);
  friend std::shared_ptr<Resolvers> NewSystemResolver(std::vector<std::string> defaultServers,
                                                            std::function<Result<std::vector<std::string>>()> read);
  struct bodyState;

  Resolver() = default;
  asio::awaitable<Result<dnsmsg::Msg>> exchangeWithoutCache(Context::Ptr ctx, std::shared_ptr<const dnsmsg::Msg> m);
  static asio::awaitable<Result<exchangeOutcome>> runBody(std::shared_ptr<Resolver> self,
                                                          std::shared_ptr<bodyState> st);
  static asio::awaitable<void> monitorRetry(std::shared_ptr<Resolver> self, std::shared_ptr<bodyState> st,
                                            std::shared_ptr<singleflight::Chan<exchangeOutcome>> ch);
  void restart(const asio::any_io_executor& ex, const std::shared_ptr<bodyState>& st);
  asio::awaitable<Result<dnsmsg::Msg>> ipExchange(Context::Ptr ctx, std::shared_ptr<const dnsmsg::Msg> m);
  std::vector<dnsClientPtr> matchPolicy(const dnsmsg::Msg& m) const;
  bool shouldOnlyQueryFallback(const dnsmsg::Msg& m) const;
  bool ipMatchesFallbackFilter(const std::vector<netip::IPAddr>& ips) const;
  asio::awaitable<Result<resolver::IPList>> lookupOfType(Context::Ptr ctx, std::string host, uint16_t type);

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6Timeout_{0};
  std::vector<dnsClientPtr> main_;
  std::vector<dnsClientPtr> fallback_;
  std::vector<std::shared_ptr<constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<constant::IpMatcher>> fallbackIPFilters_;
  bool fallbackLazyQuery_ = false;
  singleflight::Group<exchangeOutcome> group_;
  dnsCachePtr cache_;
  std::shared_ptr<const dnsPolicyList> policy_ = std::make_shared<const dnsPolicyList>();
  std::shared_ptr<Resolver> defaultResolver_;
};

// The three resolvers of one configuration. Lookups and exchanges are the
// main resolver's; ClearCache and ResetConnection reach all three.
class Resolvers final : public resolver::Resolver {
 public:
  std::shared_ptr<dns::Resolver> Main;
  std::shared_ptr<dns::Resolver> ProxyResolver;   // none without proxy-server name servers
  std::shared_ptr<dns::Resolver> DirectResolver;  // none without direct name servers

  bool Invalid() const override { return Main && Main->Invalid(); }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr ctx, std::string host) override {
    return Main->LookupIP(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    return Main->LookupIPv4(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr ctx, std::string host) override {
    return Main->LookupIPv6(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr ctx, std::string host) override {
    return Main->ResolveECH(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override {
    return Main->ExchangeContext(std::move(ctx), m);
  }
  void ClearCache() override;
  void ResetConnection() override;
};
using ResolversPtr = std::shared_ptr<Resolvers>;

// Never fails; a policy entry the domain trie refuses is skipped with a warning.
ResolversPtr NewResolver(Config config);

// The system resolver: the resolvers of an empty configuration whose main
// group is one system client, falling back to defaultServers ("ip:port",
// plain UDP) when the system lists no usable server. read replaces the
// reading of /etc/resolv.conf (tests).
ResolversPtr NewSystemResolver(std::vector<std::string> defaultServers,
                               std::function<Result<std::vector<std::string>>()> read = {});
// The two servers the engine's system resolver falls back to.
extern const std::vector<std::string> DefaultSystemNameservers;

}  // namespace veltrane::dns
