// The resolver enhancer: the fake-IP pools and the address-to-host mapping
// that the handler chain fills, and through which the rest of the engine
// asks which host name stands behind an address.
#pragma once

#include "core/common/lru/lru.h"
#include "core/common/netip/netip.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/enums.h"
#include "core/dns/hittrace.h"
#include "core/dns/shards.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace veltrane::dns::server {

// The address-to-host mapping: LRU shards by address without an age, so
// that answers recorded from every worker rarely meet on one lock.
class HostMapping {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit HostMapping(int size);

  std::pair<std::string, bool> Get(const netip::IPAddr& ip) { return c_.For(ip).Get(ip); }
  std::tuple<std::string, TimePoint, bool> GetWithExpire(const netip::IPAddr& ip) {
    return c_.For(ip).GetWithExpire(ip);
  }
  bool Exist(const netip::IPAddr& ip) { return c_.For(ip).Exist(ip); }
  void Set(const netip::IPAddr& ip, std::string host) {
    const size_t i = c_.IndexOf(ip);
    c_.At(i).Set(ip, std::move(host));
    counters_[i].Change();
  }
  // stamp, when given, gets the counter of ip's shard as it was before the
  // store, or stays empty when the store changed the entry.
  void SetWithExpire(const netip::IPAddr& ip, std::string host, TimePoint expire, CacheStamp* stamp = nullptr) {
    const size_t i = c_.IndexOf(ip);
    const CacheStamp before = CacheStamp::Of(counters_[i]);
    if (c_.At(i).SetWithExpireChanged(ip, std::move(host), expire)) {
      counters_[i].Change();
      if (stamp != nullptr) *stamp = {};
      return;
    }
    if (stamp != nullptr) *stamp = before;
  }
  // Replaces target's entries by copies of these; both have the same size.
  void CloneTo(HostMapping& target);

 private:
  using Shard = lru::LruCache<netip::IPAddr, std::string>;
  shardedCache<netip::IPAddr, Shard> c_;
  std::unique_ptr<ShardCounters[]> counters_;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  static constexpr int kMappingSize = 4096;

  // Normal mode keeps nothing but the switches; the other modes keep the
  // IPv4 pool, the IPv6 pool only with IPv6 on, the skipper, the fake-IP
  // TTL (at least 1) and a mapping of kMappingSize entries.
  static std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                                       fakeip::PoolPtr pool6,
                                                       std::shared_ptr<const fakeip::Skipper> skipper,
                                                       int fakeIPTTL, bool useHosts);

  bool FakeIPEnabled() const override { return mode_ == constant::DNSMode::kFakeIP; }
  bool MappingEnabled() const override {
    return mode_ == constant::DNSMode::kFakeIP || mode_ == constant::DNSMode::kRedirHost;
  }
  // Inside a pool's range, neither its gateway nor its last address.
  bool IsFakeIP(const netip::IPAddr& ip) const override;
  bool IsFakeBroadcastIP(const netip::IPAddr& ip) const override;
  bool IsExistFakeIP(const netip::IPAddr& ip) const override;
  // The IPv4 pool, then the IPv6 pool, then the mapping.
  std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip) const override;
  void InsertHostByIP(const netip::IPAddr& ip, std::string host) override;
  // Both pools' errors, one per line.
  Error FlushFakeIP() override;
  void StoreFakePoolState() override;
  // Takes over the previous enhancer's mapping entries and pool states;
  // runs before this enhancer is published.
  void PatchFrom(ResolverEnhancer& prev);

  bool ipv6() const { return ipv6_; }
  constant::DNSMode mode() const { return mode_; }
  const fakeip::PoolPtr& fakeIPPool() const { return fakeIPPool_; }
  const fakeip::PoolPtr& fakeIPPool6() const { return fakeIPPool6_; }
  const std::shared_ptr<const fakeip::Skipper>& fakeIPSkipper() const { return fakeIPSkipper_; }
  uint32_t fakeIPTTL() const { return fakeIPTTL_; }
  HostMapping* mapping() const { return mapping_.get(); }
  bool useHosts() const { return useHosts_; }

 private:
  ResolverEnhancer() = default;

  bool ipv6_ = false;
  constant::DNSMode mode_ = constant::DNSMode::kNormal;
  fakeip::PoolPtr fakeIPPool_;
  fakeip::PoolPtr fakeIPPool6_;
  std::shared_ptr<const fakeip::Skipper> fakeIPSkipper_;
  uint32_t fakeIPTTL_ = 1;
  std::unique_ptr<HostMapping> mapping_;
  bool useHosts_ = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

}  // namespace veltrane::dns::server
