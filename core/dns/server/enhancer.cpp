#include "core/dns/server/enhancer.h"

#include <vector>

namespace veltrane::dns::server {

HostMapping::HostMapping(int size)
    : c_(size, [](int n) { return std::make_unique<Shard>(lru::WithSize(n)); }),
      counters_(std::make_unique<ShardCounters[]>(c_.Count())) {}

void HostMapping::CloneTo(HostMapping& target) {
  // Equal sizes give equal shards, and a key has the same shard in both.
  if (&target == this || c_.Count() != target.c_.Count()) return;
  for (size_t i = 0; i < c_.Count(); ++i) {
    c_.At(i).CloneTo(target.c_.At(i));
    target.counters_[i].Change();
  }
}

std::shared_ptr<ResolverEnhancer> ResolverEnhancer::NewEnhancer(bool ipv6, constant::DNSMode mode,
                                                                fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                                                                std::shared_ptr<const fakeip::Skipper> skipper,
                                                                int fakeIPTTL, bool useHosts) {
  std::shared_ptr<ResolverEnhancer> e(new ResolverEnhancer());
  e->ipv6_ = ipv6;
  e->mode_ = mode;
  e->useHosts_ = useHosts;
  if (mode != constant::DNSMode::kNormal) {
    e->fakeIPPool_ = std::move(pool);
    if (ipv6) e->fakeIPPool6_ = std::move(pool6);
    e->fakeIPSkipper_ = std::move(skipper);
    e->fakeIPTTL_ = fakeIPTTL > 0 ? static_cast<uint32_t>(fakeIPTTL) : 1;
    // No age: a lookup finds an entry whatever expiry it was stored with.
    e->mapping_ = std::make_unique<HostMapping>(kMappingSize);
  }
  return e;
}

namespace {
bool InPool(const fakeip::PoolPtr& p, const netip::IPAddr& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const netip::IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return InPool(fakeIPPool_, ip) || InPool(fakeIPPool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && ip == fakeIPPool_->Broadcast()) || (fakeIPPool6_ && ip == fakeIPPool6_->Broadcast());
}

bool ResolverEnhancer::IsExistFakeIP(const netip::IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && fakeIPPool_->Exist(ip)) || (fakeIPPool6_ && fakeIPPool6_->Exist(ip));
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const netip::IPAddr& ip) const {
  if (fakeIPPool_) {
    if (auto h = fakeIPPool_->LookBack(ip)) return {std::move(*h), true};
  }
  if (fakeIPPool6_) {
    if (auto h = fakeIPPool6_->LookBack(ip)) return {std::move(*h), true};
  }
  if (mapping_) {
    auto [h, ok] = mapping_->Get(ip);
    if (ok) return {std::move(h), true};
  }
  return {std::string(), false};
}

void ResolverEnhancer::InsertHostByIP(const netip::IPAddr& ip, std::string host) {
  if (mapping_) mapping_->Set(ip, std::move(host));
}

Error ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool_) {
    if (Error e = fakeIPPool_->FlushFakeIP()) errs.push_back(e);
  }
  if (fakeIPPool6_) {
    if (Error e = fakeIPPool6_->FlushFakeIP()) errs.push_back(e);
  }
  if (errs.empty()) return {};
  return Error::Join(errs);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(ResolverEnhancer& prev) {
  if (mapping_ && prev.mapping_) prev.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && prev.fakeIPPool_) fakeIPPool_->CloneFrom(*prev.fakeIPPool_);
  if (fakeIPPool6_ && prev.fakeIPPool6_) fakeIPPool6_->CloneFrom(*prev.fakeIPPool6_);
}

}  // namespace veltrane::dns::server
