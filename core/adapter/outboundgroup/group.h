// Proxy groups: the base every group type shares (member list from the
// providers with filters and a version-keyed cache, touching providers,
// the group delay test, the dial failure window), and the four group types
// select, url-test, fallback and load-balance.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/regex/regex.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::singledo {
template <typename T>
class Single;
}
namespace veltrane::lru {
template <typename K, typename V>
class LruCache;
}

namespace veltrane::adapter::outboundgroup {

using ProviderPtr = constant::provider::ProxyProviderPtr;
using DelayMap = std::map<std::string, uint16_t>;
// A member list as the group computed it; shared, never changed, so a pick
// costs no copy of it.
using MemberList = std::shared_ptr<const std::vector<constant::ProxyPtr>>;

// "get delay: all proxies timeout"
extern const Error ErrAllProxiesTimeout;
// "proxy not exist"
extern const Error ErrProxyNotExist;
// "unsupported hash-key", "unsupported strategy"
extern const Error ErrUnsupportedHashKey;
extern const Error ErrUnsupportedStrategy;
// "empty fallback proxy not exist"
extern const Error ErrEmptyFallback;

// What the engine sees of a group beyond its ProxyAdapter operations.
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member the group would use now, without touching providers.
  virtual std::string Now() = 0;
  virtual std::vector<ProviderPtr> Providers() const = 0;
  // The member list, without touching providers.
  virtual std::vector<constant::ProxyPtr> Proxies() = 0;
  virtual void Touch() = 0;
  // The group delay test: member name to delay; the members that failed are
  // left out.
  virtual asio::awaitable<std::pair<DelayMap, Error>> URLTest(Context::Ptr ctx, std::string url,
                                                              utils::IntRanges<uint16_t> expected) = 0;
};

// Groups whose member can be fixed by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Stores name without checking it; "" ends the fixing.
  virtual void ForceSet(std::string name) = 0;
  // Fixes the member of that exact name, else "proxy not exist".
  virtual asio::awaitable<Error> Set(std::string name) = 0;
};

// The compiled member filters of a group.
struct GroupFilters {
  std::vector<regex::Regexp> filterRegs;
  std::vector<regex::Regexp> excludeFilterRegs;
  std::optional<std::vector<std::string>> excludeTypeArray;
};
// filter and exclude-filter are split on "`" and each part compiled;
// exclude-type is split on "|". A part that does not compile is an error
// naming it.
Result<GroupFilters> CompileGroupFilters(std::string_view filter, std::string_view excludeFilter,
                                         std::string_view excludeType);

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::kSelector;
  bool Hidden = false;
  std::string Icon;
  GroupFilters Filters;
  int64_t TestTimeout = 0;  // milliseconds; 0 gives 5000
  int64_t MaxFailedTimes = 0;  // 0 gives 5
  constant::ProxyPtr EmptyFallback;
  std::vector<ProviderPtr> Providers;
};

// The settings every group type takes (the keys of a group record).
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string EmptyFallback;
  static void Describe(structure::Record<GroupCommonOption>& r);
};

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  explicit GroupBase(GroupBaseOption opt);

  // The current members (never empty: the empty fallback when nothing is
  // left); with touch the providers are touched first.
  MemberList GetProxies(bool touch);

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProviderPtr> Providers() const override { return providers_; }
  std::vector<constant::ProxyPtr> Proxies() override { return *GetProxies(false); }
  void Touch() override;
  asio::awaitable<std::pair<DelayMap, Error>> URLTest(Context::Ptr ctx, std::string url,
                                                      utils::IntRanges<uint16_t> expected) override;
  const constant::ProxyPtr& EmptyFallback() const { return emptyFallback_; }

  // Runs every provider's health check once and waits for all; returns at
  // once when one is running.
  asio::awaitable<void> providersHealthCheck();

  // Failure bookkeeping of a member's dial or first write; runs in a new
  // task on ex.
  void onDialFailed(const asio::any_io_executor& ex, constant::AdapterType type, const Error& err);
  void onDialSuccess();

  int64_t FailedTimes() const { return failedTimes_.load(); }

 protected:
  // The health check the failure window starts.
  virtual asio::awaitable<void> GroupHealthCheck() { return providersHealthCheck(); }
  asio::awaitable<std::pair<DelayMap, Error>> groupDelayTest(Context::Ptr ctx, std::string url,
                                                             utils::IntRanges<uint16_t> expected);
  // Dials through member, adds the group to the chain, and with count the
  // failures (also of the first write) go into the failure window.
  asio::awaitable<Result<constant::ConnPtr>> dialThrough(constant::ProxyPtr member, Context::Ptr ctx,
                                                         constant::MetadataPtr metadata, bool count);
  asio::awaitable<Result<constant::PacketConnPtr>> listenPacketThrough(constant::ProxyPtr member, Context::Ptr ctx,
                                                                 constant::MetadataPtr metadata, bool count);
  // The keys every group type writes, for the type to add to.
  std::map<std::string, std::string> baseFields(std::string_view testUrl);
  static Result<std::string> writeFieldsJSON(const std::map<std::string, std::string>& fields);

 private:
  asio::awaitable<void> failedTask(Error err);
  std::shared_ptr<GroupBase> self() { return std::static_pointer_cast<GroupBase>(shared_from_this()); }

  bool hidden_;
  std::string icon_;
  GroupFilters filters_;
  std::vector<ProviderPtr> providers_;
  std::mutex failedTestMux_;
  std::atomic<int64_t> failedTimes_{0};
  std::chrono::steady_clock::time_point failedTime_;
  std::atomic<bool> failedTesting_{false};
  int64_t testTimeout_;
  int64_t maxFailedTimes_;
  constant::ProxyPtr emptyFallback_;
  MemberList fallbackOnly_;
  std::mutex getProxiesMutex_;
  std::vector<uint32_t> providerVersions_;
  MemberList providerProxies_;
};

// The JSON value of a text.
std::string JSONString(std::string_view s);

// The groups that carry every connection through one member, the one pick
// names now (select, url-test, fallback); a member can be fixed by name.
class PickGroup : public GroupBase, public SelectAble {
 public:
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  std::string Now() override;
  void ForceSet(std::string name) override;
  // The fixed name, "" when none.
  std::string Selected() const;

 protected:
  // Whose failures go into the failure window: dials, datagram sockets.
  struct Counting {
    bool dials = false;
    bool packets = false;
  };
  PickGroup(GroupBaseOption base, constant::AdapterType type, const GroupCommonOption& option, Counting counting);

  // The member to use now; with touch the providers are touched first.
  virtual constant::ProxyPtr pick(bool touch) = 0;
  // Runs after ForceSet stored a name.
  virtual void onFixed() {}
  constant::ProxyPtr pickNow() const { return const_cast<PickGroup*>(this)->pick(false); }

  mutable std::mutex mu_;  // guards selected_ and what a type keeps beside it
  std::string selected_;
  const std::string testUrl_;

 private:
  bool disableUDP_;
  Counting counting_;
};

class Selector final : public PickGroup {
 public:
  Selector(std::string defaultSelected, GroupBaseOption base, const GroupCommonOption& option);

  Result<std::string> MarshalJSON() const override;
  asio::awaitable<Error> Set(std::string name) override;

 private:
  constant::ProxyPtr pick(bool touch) override;

  // The member that selected_ named in the list last picked from, so a
  // pick from an unchanged list does not scan it by name again.
  MemberList pickedFrom_;
  std::string pickedName_;
  constant::ProxyPtr picked_;
};

class URLTestGroup final : public PickGroup {
 public:
  URLTestGroup(uint16_t tolerance, GroupBaseOption base, const GroupCommonOption& option);
  ~URLTestGroup() override;

  Result<std::string> MarshalJSON() const override;
  asio::awaitable<Error> Set(std::string name) override;
  // Always tests against the group's own URL.
  asio::awaitable<std::pair<DelayMap, Error>> URLTest(Context::Ptr ctx, std::string url,
                                                      utils::IntRanges<uint16_t> expected) override;
  constant::ProxyPtr fast(bool touch);

 protected:
  asio::awaitable<void> GroupHealthCheck() override;

 private:
  constant::ProxyPtr pick(bool touch) override { return fast(touch); }
  void onFixed() override;
  Result<constant::ProxyPtr> compute(bool touch);

  std::string expectedStatus_;
  uint16_t tolerance_;
  constant::ProxyPtr fastNode_;
  std::unique_ptr<singledo::Single<constant::ProxyPtr>> fastSingle_;
};

class Fallback final : public PickGroup {
 public:
  Fallback(GroupBaseOption base, const GroupCommonOption& option);

  Result<std::string> MarshalJSON() const override;
  asio::awaitable<Error> Set(std::string name) override;

 private:
  // The fixed member while it is alive, else the first alive one.
  constant::ProxyPtr pick(bool touch) override;

  std::string expectedStatus_;
};

// The key functions of the hashing strategies.
using KeyFn = std::function<std::string(const constant::Metadata*)>;
// Host when it is an IP literal, else its registrable domain; otherwise
// DstIP's text when set, else "".
std::string getKey(const constant::Metadata* metadata);
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);
// Bucket in [0, buckets) by jump consistent hashing; 0 for buckets <= 0.
int32_t jumpHash(uint64_t key, int32_t buckets);

class LoadBalance final : public GroupBase {
 public:
  using StrategyFn = std::function<constant::ProxyPtr(const std::vector<constant::ProxyPtr>&,
                                                      const constant::Metadata*, bool touch)>;
  LoadBalance(StrategyFn strategy, GroupBaseOption base, const GroupCommonOption& option);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;
  std::string Now() override;

 private:
  bool disableUDP_;
  StrategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

// The group constructors. The base option's Type is set by each.
std::shared_ptr<Selector> NewSelector(std::string defaultSelected, GroupBaseOption base,
                                      const GroupCommonOption& option);
Result<std::shared_ptr<URLTestGroup>> NewURLTest(uint16_t tolerance, GroupBaseOption base,
                                            const GroupCommonOption& option);
std::shared_ptr<Fallback> NewFallback(GroupBaseOption base, const GroupCommonOption& option);
// strategy: "" or "consistent-hashing", "round-robin", "sticky-sessions";
// hashKey: "" or "in-user".
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string_view strategy, std::string_view hashKey,
                                                    GroupBaseOption base, const GroupCommonOption& option);

// The test URL a group uses when none is given.
extern const std::string DefaultTestURL;

}  // namespace veltrane::adapter::outboundgroup
