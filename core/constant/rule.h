// Rules, the per-connection helpers they receive, and the domain and
// address matchers behind them. Rules are shared between tasks and must be
// safe for concurrent Match calls.
#pragma once

#include "core/common/netip/netip.h"
#include "core/constant/enums.h"
#include "core/constant/metadata.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {

// Built by the tunnel for each connection, so that expensive work happens
// at most once and only for the rules that need it.
struct RuleMatchHelper {
  // Resolves the destination's IP now if not yet known, into DstIP.
  std::function<void()> ResolveIP;
  // Looks up the owning process now if not yet done (Uid, Process,
  // ProcessPath).
  std::function<void()> FindProcess;
  // Whether the named adapter, followed through the members its groups
  // select now, is a pass-rule adapter.
  std::function<bool(std::string_view adapter)> CheckPassRule;
  // The tunnel's walk does not wait inside ResolveIP or FindProcess: they
  // only ask for the lookup and set this, the walk then does it and asks
  // the same rule again. A Match made while it is set is thrown away, so
  // rules keep nothing from it (hit counts). Null where lookups are
  // immediate.
  const bool* LookupPending = nullptr;
};

// The outcome of one Match.
struct RuleMatch {
  bool Matched = false;
  // The adapter to use: the rule's own for plain and logical rules, the
  // target of the matching sub-rule for a sub-rules rule.
  std::string Adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target adapter or group.
  virtual std::string Adapter() const = 0;
  // Rules that match the source side may swap the record's source and
  // destination for the match and swap back before returning.
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The argument as written in the configuration.
  virtual std::string Payload() const = 0;
  // Names of the rule providers the rule uses (usually none).
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule backed by a data set (a GeoIP or GeoSite code).
class RuleGroup : public Rule {
 public:
  // Entries of the data set; 0 for the lan code or a set that cannot load.
  virtual size_t GetRecodeSize() const = 0;
};

// A rule with hit statistics and a switch.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::IPAddr& ip) const = 0;
};

}  // namespace veltrane::constant
