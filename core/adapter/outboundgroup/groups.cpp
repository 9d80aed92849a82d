#include "core/adapter/outboundgroup/group.h"

#include "core/adapter/outboundgroup/registry.h"

#include "core/common/lru/lru.h"
#include "core/common/maphash/maphash.h"
#include "core/common/netip/netip.h"
#include "core/common/singledo/singledo.h"

#ifdef VELTRANE_HAVE_PSL
#include <libpsl.h>
#endif

#include <algorithm>
#include <chrono>

namespace veltrane::adapter::outboundgroup {

using constant::ProxyPtr;

namespace {

ProxyPtr FirstNamed(const std::vector<ProxyPtr>& ps, const std::string& name) {
  for (auto& p : ps) {
    if (p->Name() == name) return p;
  }
  return nullptr;
}

utils::IntRanges<uint16_t> RangesOf(const std::string& text) {
  auto r = utils::NewUnsignedRanges<uint16_t>(text);
  if (r) return *r;
  return {};
}

GroupBaseOption WithType(GroupBaseOption base, constant::AdapterType tp) {
  base.Type = tp;
  return base;
}

}  // namespace

// ---- one member at a time ----

PickGroup::PickGroup(GroupBaseOption base, constant::AdapterType type, const GroupCommonOption& option,
                     Counting counting)
    : GroupBase(WithType(std::move(base), type)),
      testUrl_(option.URL),
      disableUDP_(option.DisableUDP),
      counting_(counting) {}

std::string PickGroup::Selected() const {
  std::lock_guard lk(mu_);
  return selected_;
}

asio::awaitable<Result<constant::ConnPtr>> PickGroup::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  return dialThrough(pick(true), std::move(ctx), std::move(metadata), counting_.dials);
}

asio::awaitable<Result<constant::PacketConnPtr>> PickGroup::ListenPacketContext(Context::Ptr ctx,
                                                                                constant::MetadataPtr metadata) {
  return listenPacketThrough(pick(true), std::move(ctx), std::move(metadata), counting_.packets);
}

bool PickGroup::SupportUDP() const { return !disableUDP_ && pickNow()->SupportUDP(); }

bool PickGroup::IsL3Protocol(const constant::Metadata& metadata) const { return pickNow()->IsL3Protocol(metadata); }

ProxyPtr PickGroup::Unwrap(const constant::Metadata&, bool touch) { return pick(touch); }

std::string PickGroup::Now() { return pick(false)->Name(); }

void PickGroup::ForceSet(std::string name) {
  {
    std::lock_guard lk(mu_);
    selected_ = std::move(name);
  }
  onFixed();
}

// ---- select ----

Selector::Selector(std::string defaultSelected, GroupBaseOption base, const GroupCommonOption& option)
    : PickGroup(std::move(base), constant::AdapterType::kSelector, option, {}) {
  selected_ = std::move(defaultSelected);
}

ProxyPtr Selector::pick(bool touch) {
  MemberList ps = GetProxies(touch);
  std::string name;
  {
    std::lock_guard lk(mu_);
    if (pickedFrom_ == ps && pickedName_ == selected_) return picked_;
    name = selected_;
  }
  ProxyPtr p = FirstNamed(*ps, name);
  if (!p) p = ps->front();
  std::lock_guard lk(mu_);
  pickedFrom_ = ps;
  pickedName_ = std::move(name);
  picked_ = p;
  return p;
}

asio::awaitable<Error> Selector::Set(std::string name) {
  if (!FirstNamed(*GetProxies(false), name)) co_return ErrProxyNotExist;
  ForceSet(std::move(name));
  co_return Error{};
}

Result<std::string> Selector::MarshalJSON() const {
  auto* self = const_cast<Selector*>(this);
  auto m = self->baseFields(testUrl_ == DefaultTestURL ? std::string() : testUrl_);
  m["now"] = JSONString(self->Now());
  return writeFieldsJSON(m);
}

std::shared_ptr<Selector> NewSelector(std::string defaultSelected, GroupBaseOption base,
                                      const GroupCommonOption& option) {
  return std::make_shared<Selector>(std::move(defaultSelected), std::move(base), option);
}

namespace {
struct SelectorOption {
  std::string DefaultSelected;
  static void Describe(structure::Record<SelectorOption>& r) {
    r.Field("DefaultSelected", &SelectorOption::DefaultSelected, R"(group:"default-selected,omitempty")");
  }
};
}  // namespace

VELTRANE_REGISTER(GroupKind, "select",
                  MakeGroupConstructor<SelectorOption>([](const SelectorOption& o, GroupBaseOption base,
                                                          const GroupCommonOption& common) {
                    return NewSelector(o.DefaultSelected, std::move(base), common);
                  }));

// ---- url-test ----

URLTestGroup::URLTestGroup(uint16_t tolerance, GroupBaseOption base, const GroupCommonOption& option)
    : PickGroup(std::move(base), constant::AdapterType::kURLTest, option, {.dials = true, .packets = true}),
      expectedStatus_(option.ExpectedStatus),
      tolerance_(tolerance),
      fastSingle_(std::make_unique<singledo::Single<ProxyPtr>>(std::chrono::seconds(10))) {}

URLTestGroup::~URLTestGroup() = default;

Result<ProxyPtr> URLTestGroup::compute(bool touch) {
  MemberList list = GetProxies(touch);
  const auto& ps = *list;
  std::string selected = Selected();
  if (!selected.empty()) {
    for (auto& p : ps) {
      if (p->Name() == selected && p->AliveForTestUrl(testUrl_)) {
        fastNode_ = p;
        return p;
      }
    }
  }
  ProxyPtr fastest = ps.front();
  uint32_t min = fastest->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < ps.size(); ++i) {
    auto& p = ps[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    uint32_t d = p->LastDelayForTestUrl(testUrl_);
    if (d < min) {
      fastest = p;
      min = d;
    }
  }
  bool present = false;
  if (fastNode_) {
    std::string name = fastNode_->Name();
    present = std::any_of(ps.begin(), ps.end(), [&](const ProxyPtr& p) { return p->Name() == name; });
  }
  if (!fastNode_ || !present || !fastNode_->AliveForTestUrl(testUrl_) ||
      uint32_t(fastNode_->LastDelayForTestUrl(testUrl_)) > min + uint32_t(tolerance_)) {
    fastNode_ = fastest;
  }
  return fastNode_;
}

ProxyPtr URLTestGroup::fast(bool touch) {
  auto [p, err, shared] = fastSingle_->Do([this, touch] { return compute(touch); });
  if (shared && touch) Touch();
  if (!p) return GetProxies(false)->front();
  return p;
}

void URLTestGroup::onFixed() { fastSingle_->Reset(); }

asio::awaitable<Error> URLTestGroup::Set(std::string name) {
  if (!FirstNamed(*GetProxies(false), name)) co_return ErrProxyNotExist;
  ForceSet(std::move(name));
  co_return Error{};
}

asio::awaitable<std::pair<DelayMap, Error>> URLTestGroup::URLTest(Context::Ptr ctx, std::string,
                                                             utils::IntRanges<uint16_t> expected) {
  return groupDelayTest(std::move(ctx), testUrl_, std::move(expected));
}

asio::awaitable<void> URLTestGroup::GroupHealthCheck() {
  fastSingle_->Reset();
  co_await providersHealthCheck();
  fastSingle_->Reset();
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  auto* self = const_cast<URLTestGroup*>(this);
  auto m = self->baseFields(testUrl_);
  m["now"] = JSONString(self->Now());
  m["expectedStatus"] = JSONString(expectedStatus_);
  m["fixed"] = JSONString(Selected());
  return writeFieldsJSON(m);
}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(uint16_t tolerance, GroupBaseOption base,
                                            const GroupCommonOption& option) {
  if (!base.EmptyFallback) return ErrEmptyFallback;
  return std::make_shared<URLTestGroup>(tolerance, std::move(base), option);
}

namespace {
struct URLTestOption {
  uint16_t Tolerance = 0;
  static void Describe(structure::Record<URLTestOption>& r) {
    r.Field("Tolerance", &URLTestOption::Tolerance, R"(group:"tolerance,omitempty")");
  }
};
}  // namespace

VELTRANE_REGISTER(GroupKind, "url-test",
                  MakeGroupConstructor<URLTestOption>([](const URLTestOption& o, GroupBaseOption base,
                                                         const GroupCommonOption& common) {
                    return NewURLTest(o.Tolerance, std::move(base), common);
                  }));

// ---- fallback ----

Fallback::Fallback(GroupBaseOption base, const GroupCommonOption& option)
    : PickGroup(std::move(base), constant::AdapterType::kFallback, option, {.dials = true}),
      expectedStatus_(option.ExpectedStatus) {}

ProxyPtr Fallback::pick(bool touch) {
  MemberList list = GetProxies(touch);
  const auto& ps = *list;
  std::string selected = Selected();
  if (!selected.empty()) {
    if (auto p = FirstNamed(ps, selected)) {
      if (p->AliveForTestUrl(testUrl_)) return p;
      // The fixing ends once the fixed member is found down.
      std::lock_guard lk(mu_);
      if (selected_ == selected) selected_.clear();
    }
  }
  for (auto& p : ps) {
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return ps.front();
}

asio::awaitable<Error> Fallback::Set(std::string name) {
  ProxyPtr p = FirstNamed(*GetProxies(false), name);
  if (!p) co_return ErrProxyNotExist;
  ForceSet(name);
  if (!p->AliveForTestUrl(testUrl_)) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto r = co_await p->URLTest(ctx, testUrl_, RangesOf(expectedStatus_));
    (void)r;  // only the member's health record changes
    cancel();
  }
  co_return Error{};
}

Result<std::string> Fallback::MarshalJSON() const {
  auto* self = const_cast<Fallback*>(this);
  auto m = self->baseFields(testUrl_);
  m["now"] = JSONString(self->Now());
  m["expectedStatus"] = JSONString(expectedStatus_);
  m["fixed"] = JSONString(Selected());
  return writeFieldsJSON(m);
}

std::shared_ptr<Fallback> NewFallback(GroupBaseOption base, const GroupCommonOption& option) {
  return std::make_shared<Fallback>(std::move(base), option);
}

namespace {
struct FallbackOption {
  static void Describe(structure::Record<FallbackOption>&) {}
};
}  // namespace

VELTRANE_REGISTER(GroupKind, "fallback",
                  MakeGroupConstructor<FallbackOption>([](const FallbackOption&, GroupBaseOption base,
                                                          const GroupCommonOption& common) {
                    return NewFallback(std::move(base), common);
                  }));

// ---- load-balance ----

namespace {

maphash::Seed HashSeed() {
  static const maphash::Seed seed = maphash::MakeSeed();
  return seed;
}

uint64_t HashKey(const std::string& key) { return maphash::HashBytes(HashSeed(), key.data(), key.size()); }

std::string RegistrableDomain(const std::string& host) {
#ifdef VELTRANE_HAVE_PSL
  const char* d = psl_registrable_domain(psl_builtin(), host.c_str());
  if (d != nullptr) return d;
#else
  (void)host;
#endif
  return {};
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

std::string getKey(const constant::Metadata* metadata) {
  if (metadata == nullptr) return {};
  if (!metadata->Host.empty()) {
    if (netip::IPAddr::Parse(metadata->Host)) return metadata->Host;
    std::string d = RegistrableDomain(metadata->Host);
    if (!d.empty()) return d;
  }
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  std::string src = metadata != nullptr && metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : "invalid IP";
  return src + getKey(metadata);
}

int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) * (2147483648.0 / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

namespace {

using Strategy = LoadBalance::StrategyFn;

Strategy ConsistentHashing(KeyFn keyFn, std::string testUrl) {
  return [keyFn = std::move(keyFn), testUrl = std::move(testUrl)](const std::vector<ProxyPtr>& ps,
                                                                   const constant::Metadata* m, bool) {
    uint64_t h = HashKey(keyFn(m));
    int32_t n = static_cast<int32_t>(ps.size());
    for (uint64_t attempt = 0; attempt < 5; ++attempt) {
      auto& p = ps[jumpHash(h + attempt, n)];
      if (p->AliveForTestUrl(testUrl)) return p;
    }
    for (auto& p : ps) {
      if (p->AliveForTestUrl(testUrl)) return p;
    }
    return ps.front();
  };
}

Strategy RoundRobin(std::string testUrl) {
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  auto st = std::make_shared<State>();
  return [st, testUrl = std::move(testUrl)](const std::vector<ProxyPtr>& ps, const constant::Metadata*, bool touch) {
    std::lock_guard lk(st->mu);
    size_t n = ps.size();
    size_t looked = 0;
    ProxyPtr found;
    for (size_t i = 0; i < n; ++i) {
      ++looked;
      auto& p = ps[(st->idx + i) % n];
      if (p->AliveForTestUrl(testUrl)) {
        found = p;
        break;
      }
    }
    if (touch) st->idx = (st->idx + looked) % n;
    return found ? found : ps.front();
  };
}

Strategy StickySessions(KeyFn keyFn, std::string testUrl) {
  auto cache = std::make_shared<lru::LruCache<uint64_t, int32_t>>(lru::WithAge(600), lru::WithSize(1000));
  return [cache, keyFn = std::move(keyFn), testUrl = std::move(testUrl)](const std::vector<ProxyPtr>& ps,
                                                                         const constant::Metadata* m, bool) {
    uint64_t h = HashKey(keyFn(m));
    int32_t n = static_cast<int32_t>(ps.size());
    auto [cached, ok] = cache->Get(h);
    int32_t idx = ok && cached < n ? cached : jumpHash(NowNanos() + h, n);
    for (int i = 0; i < 4; ++i) {
      auto& p = ps[idx];
      if (p->AliveForTestUrl(testUrl)) {
        if (!ok || cached != idx) cache->Set(h, idx);
        return p;
      }
      idx = jumpHash(NowNanos() + h, n);
    }
    cache->Set(h, 0);
    return ps.front();
  };
}

}  // namespace

LoadBalance::LoadBalance(StrategyFn strategy, GroupBaseOption base, const GroupCommonOption& option)
    : GroupBase(WithType(std::move(base), constant::AdapterType::kLoadBalance)),
      disableUDP_(option.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  MemberList ps = GetProxies(touch);
  return strategyFn_(*ps, &metadata, touch);
}

asio::awaitable<Result<constant::ConnPtr>> LoadBalance::DialContext(Context::Ptr ctx,
                                                                    constant::MetadataPtr metadata) {
  ProxyPtr p = Unwrap(*metadata, true);
  return dialThrough(std::move(p), std::move(ctx), std::move(metadata), true);
}

asio::awaitable<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context::Ptr ctx,
                                                                                  constant::MetadataPtr metadata) {
  ProxyPtr p = Unwrap(*metadata, true);
  return listenPacketThrough(std::move(p), std::move(ctx), std::move(metadata), false);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<LoadBalance*>(this)->Unwrap(metadata, false)->IsL3Protocol(metadata);
}

std::string LoadBalance::Now() { return {}; }

Result<std::string> LoadBalance::MarshalJSON() const {
  auto m = const_cast<LoadBalance*>(this)->baseFields(testUrl_);
  m["expectedStatus"] = JSONString(expectedStatus_);
  return writeFieldsJSON(m);
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string_view strategy, std::string_view hashKey,
                                                    GroupBaseOption base, const GroupCommonOption& option) {
  std::function<KeyFn(KeyFn)> wrap;
  if (hashKey.empty()) {
    wrap = [](KeyFn f) { return f; };
  } else if (hashKey == "in-user") {
    wrap = [](KeyFn f) -> KeyFn {
      return [f = std::move(f)](const constant::Metadata* m) {
        if (m != nullptr && !m->InUser.empty()) return m->InUser;
        return f(m);
      };
    };
  } else {
    return Error::WithCause(fmt::format("unsupported hash-key: {}", hashKey), ErrUnsupportedHashKey);
  }
  LoadBalance::StrategyFn fn;
  if (strategy.empty() || strategy == "consistent-hashing") {
    fn = ConsistentHashing(wrap(getKey), option.URL);
  } else if (strategy == "round-robin") {
    if (!hashKey.empty()) {
      return Error::WithCause("unsupported hash-key: round-robin does not hash", ErrUnsupportedHashKey);
    }
    fn = RoundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = StickySessions(wrap(getKeyWithSrcAndDst), option.URL);
  } else {
    return Error::WithCause(fmt::format("unsupported strategy: {}", strategy), ErrUnsupportedStrategy);
  }
  return std::make_shared<LoadBalance>(std::move(fn), std::move(base), option);
}

namespace {
struct LoadBalanceOption {
  std::string Strategy, HashKey;
  static void Describe(structure::Record<LoadBalanceOption>& r) {
    r.Field("Strategy", &LoadBalanceOption::Strategy, R"(group:"strategy,omitempty")");
    r.Field("HashKey", &LoadBalanceOption::HashKey, R"(group:"hash-key,omitempty")");
  }
};
}  // namespace

VELTRANE_REGISTER(GroupKind, "load-balance",
                  MakeGroupConstructor<LoadBalanceOption>([](const LoadBalanceOption& o, GroupBaseOption base,
                                                             const GroupCommonOption& common) {
                    return NewLoadBalance(o.Strategy, o.HashKey, std::move(base), common);
                  }));

}  // namespace veltrane::adapter::outboundgroup
