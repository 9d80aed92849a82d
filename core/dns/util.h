// What the resolver and the handler chain share: turning name servers into
// clients and wrapping them for per-server options, racing a query over a
// group of clients, the answer cache's rules and TTL aging, and readers of
// answers for results and logs.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/dns/hittrace.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/dns/client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace veltrane::dns {

// Every DNS exchange and batch runs within this.
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

// "all DNS requests failed"
extern const Error ErrAllDNSRequestsFailed;

// The answer cache: entries keep their expiry and are handed out after it
// too; the caller decides what an expired entry means.
class dnsCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using MsgPtr = std::shared_ptr<const dnsmsg::Msg>;
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  // stamp, when given, gets the counters of the key's shard as they were
  // before the lookup, or stays empty when this cache keeps none.
  virtual std::tuple<MsgPtr, TimePoint, bool> GetWithExpire(const std::string& key, CacheStamp* stamp = nullptr) = 0;
  virtual void SetWithExpire(const std::string& key, MsgPtr m, TimePoint expire) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;

// An LRU cache that never expires entries by itself, and an ARC cache; a
// size of 512 or more splits either into shards with a lock each (see
// shards.h), so that a hit takes no lock the whole cache shares.
dnsCachePtr newLruCache(int size);
dnsCachePtr newArcCache(int size);

// The key of a question in the answer cache: its text form (name as
// received, class, type).
inline std::string cacheKey(const dnsmsg::Question& q) { return q.String(); }

// A copy of the cached answer for q, its expiry, and whether there was one.
std::tuple<dnsmsg::Msg, dnsCache::TimePoint, bool> getMsgFromCache(dnsCache& cache, const dnsmsg::Question& q,
                                                                   CacheStamp* stamp = nullptr);
// Stores a copy of msg, without OPT records, for its smallest TTL (5 s for
// SERVFAIL); nothing for a TTL of 0 or an "_acme-challenge." TXT question.
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Msg& msg);

// The smallest TTL (OPT records skipped), 0 without records.
uint32_t minimalTTL(std::span<const dnsmsg::RR> rrs);
// Ages the records so that the smallest TTL becomes secs (never below 1,
// never above a record's own TTL).
void updateTTL(std::span<dnsmsg::RR> rrs, uint32_t secs);
// Every record but OPT gets ttl.
void setMsgTTL(dnsmsg::Msg& m, uint32_t ttl);
// updateTTL on each of the three sections by itself.
void updateMsgTTL(dnsmsg::Msg& m, uint32_t secs);

// Class IN with type A, AAAA or CNAME.
bool isIPRequest(const dnsmsg::Question& q);
// A successful reply to request without records.
dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& request);
// The A and AAAA addresses of the answer section, mapped ones as IPv4.
std::vector<netip::IPAddr> msgToIP(const dnsmsg::Msg& m);
// "alpn:h2,http/1.1;pn:<public name>;ipv4hint;ipv6hint", the parts found.
std::string msgToHTTPSRRInfo(const dnsmsg::Msg& m);
// "[<addresses>] A", or "[<https info>] HTTPS".
std::string msgToLogString(const dnsmsg::Msg& m);
// The name with its trailing dots removed.
std::string trimDomain(std::string_view name);

// The public name of the first configuration of an ECH configuration list
// that holds one; the ECH parser installs it (none: the log shows no name).
using ECHPublicNameFunc = std::optional<std::string> (*)(std::span<const uint8_t> configList);
void SetECHPublicNameParser(ECHPublicNameFunc f);

// Answers the listed query types locally with an empty answer and strips
// their records from the upstream's answers.
class clientWithDisableTypes : public wrappingClient {
 public:
  clientWithDisableTypes(dnsClientPtr c, std::set<uint16_t> types) : c_(std::move(c)), disableTypes_(std::move(types)) {}
  std::string Address() const override { return c_->Address(); }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override { c_->ResetConnection(); }
  dnsClientPtr Unwrap() const override { return c_; }
  const std::set<uint16_t>& disableTypes() const { return disableTypes_; }

 private:
  dnsClientPtr c_;
  std::set<uint16_t> disableTypes_;
};

// Sends every query with an EDNS0 client subnet.
class clientWithEdns0Subnet : public wrappingClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr c, netip::Prefix prefix, bool override)
      : c_(std::move(c)), ecsPrefix_(std::move(prefix)), ecsOverride_(override) {}
  std::string Address() const override { return c_->Address(); }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override { c_->ResetConnection(); }
  dnsClientPtr Unwrap() const override { return c_; }
  const netip::Prefix& ecsPrefix() const { return ecsPrefix_; }
  bool ecsOverride() const { return ecsOverride_; }

 private:
  dnsClientPtr c_;
  netip::Prefix ecsPrefix_;
  bool ecsOverride_;
};

using Params = std::map<std::string, std::string>;

dnsClientPtr wrapClientWithDisableTypes(dnsClientPtr c, const Params& params);
dnsClientPtr wrapClientWithEdns0Subnet(dnsClientPtr c, const Params& params);
// The innermost client of c, wrapped anew for params.
dnsClientPtr rewrapClient(dnsClientPtr c, const Params& params);
// One client per name server, in order; r resolves the servers' host names.
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, std::shared_ptr<resolver::Resolver> r);

struct batchResult {
  dnsmsg::Msg msg;
  bool cache = true;  // false for an answer of a result-code client
};
// The first usable answer of the clients raced against each other (SERVFAIL
// and REFUSED do not count), within DefaultDNSTimeout.
asio::awaitable<Result<batchResult>> batchExchange(Context::Ptr ctx, std::vector<dnsClientPtr> clients,
                                                   const dnsmsg::Msg& m);

}  // namespace veltrane::dns
