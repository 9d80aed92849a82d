#include "core/rules/parser.h"

#include "core/rules/common/domain.h"
#include "core/rules/common/ip.h"
#include "core/rules/common/misc.h"
#include "core/rules/common/names.h"
#include "core/rules/common/port.h"
#include "core/rules/common/process.h"
#include "core/rules/geo/geo.h"
#include "core/rules/logic/logic.h"
#include "core/rules/provider/provider.h"

#include <map>
#include <shared_mutex>

namespace veltrane::rules {
namespace {

using constant::RuleType;

template <typename T>
Result<RulePtr> Upcast(std::shared_ptr<T> r) {
  return RulePtr(std::move(r));
}

template <typename T>
Result<RulePtr> Upcast(Result<std::shared_ptr<T>> r) {
  if (!r) return r.error();
  return RulePtr(std::move(*r));
}

Result<RulePtr> portRule(const RuleArgs& a, RuleType t) { return Upcast(common::NewPort(a.payload, a.target, t)); }
Result<RulePtr> processRule(const RuleArgs& a, RuleType t) { return Upcast(common::NewProcess(a.payload, a.target, t)); }
Result<RulePtr> ipCIDRRule(const RuleArgs& a) {
  return Upcast(common::NewIPCIDR(a.payload, a.target,
                                  {common::WithIPCIDRSourceIP(a.isSource), common::WithIPCIDRNoResolve(a.noResolve)}));
}
Result<RulePtr> ipSuffixRule(const RuleArgs& a) {
  return Upcast(common::NewIPSuffix(a.payload, a.target, a.isSource, a.noResolve));
}

Result<RulePtr> geoIPRule(const RuleArgs& a) { return Upcast(geo::NewGEOIP(a.payload, a.target, a.isSource, a.noResolve)); }
Result<RulePtr> ipASNRule(const RuleArgs& a) { return Upcast(geo::NewIPASN(a.payload, a.target, a.isSource, a.noResolve)); }

constexpr bool kParams = true;
constexpr bool kSource = true;

std::map<std::string, RuleKind, std::less<>> BuiltinKinds() {
  // clang-format off
  return {
      {"DOMAIN", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDomain(a.payload, a.target)); }}},
      {"DOMAIN-SUFFIX", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDomainSuffix(a.payload, a.target)); }}},
      {"DOMAIN-KEYWORD", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDomainKeyword(a.payload, a.target)); }}},
      {"DOMAIN-REGEX", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDomainRegex(a.payload, a.target)); }}},
      {"DOMAIN-WILDCARD", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDomainWildcard(a.payload, a.target)); }}},
      {"GEOSITE", {false, false, [](const RuleArgs& a) { return Upcast(geo::NewGEOSITE(a.payload, a.target)); }}},
      {"GEOIP", {kParams, false, geoIPRule}},
      {"SRC-GEOIP", {false, kSource, geoIPRule}},
      {"IP-ASN", {kParams, false, ipASNRule}},
      {"SRC-IP-ASN", {false, kSource, ipASNRule}},
      {"IP-CIDR", {kParams, false, ipCIDRRule}},
      {"IP-CIDR6", {kParams, false, ipCIDRRule}},
      {"SRC-IP-CIDR", {false, kSource, ipCIDRRule}},
      {"IP-SUFFIX", {kParams, false, ipSuffixRule}},
      {"SRC-IP-SUFFIX", {false, kSource, ipSuffixRule}},
      {"SRC-PORT", {false, false, [](const RuleArgs& a) { return portRule(a, RuleType::kSrcPort); }}},
      {"DST-PORT", {false, false, [](const RuleArgs& a) { return portRule(a, RuleType::kDstPort); }}},
      {"IN-PORT", {false, false, [](const RuleArgs& a) { return portRule(a, RuleType::kInPort); }}},
      {"DSCP", {false, false, [](const RuleArgs& a) { return Upcast(common::NewDSCP(a.payload, a.target)); }}},
      {"IN-USER", {false, false, [](const RuleArgs& a) { return Upcast(common::NewInUser(a.payload, a.target)); }}},
      {"IN-NAME", {false, false, [](const RuleArgs& a) { return Upcast(common::NewInName(a.payload, a.target)); }}},
      {"IN-TYPE", {false, false, [](const RuleArgs& a) { return Upcast(common::NewInType(a.payload, a.target)); }}},
      {"PROCESS-NAME", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessName); }}},
      {"PROCESS-PATH", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessPath); }}},
      {"PROCESS-NAME-REGEX", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessNameRegex); }}},
      {"PROCESS-PATH-REGEX", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessPathRegex); }}},
      {"PROCESS-NAME-WILDCARD", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessNameWildcard); }}},
      {"PROCESS-PATH-WILDCARD", {false, false, [](const RuleArgs& a) { return processRule(a, RuleType::kProcessPathWildcard); }}},
      {"REMATCH-NAME", {false, false, [](const RuleArgs& a) { return Upcast(common::NewRematchName(a.payload, a.target)); }}},
      {"RULE-SET", {kParams, false, [](const RuleArgs& a) {
         return Upcast(provider::NewRuleSet(a.payload, a.target, a.isSource, a.noResolve)); }}},
      {"NETWORK", {false, false, [](const RuleArgs& a) { return Upcast(common::NewNetworkType(a.payload, a.target)); }}},
      {"UID", {false, false, [](const RuleArgs& a) { return common::NewUid(a.payload, a.target); }}},
      {"SUB-RULE", {false, false, [](const RuleArgs& a) {
         return Upcast(logic::NewSubRule(a.payload, a.target, a.subRules, ParseRuleFunction())); }}},
      {"AND", {false, false, [](const RuleArgs& a) { return Upcast(logic::NewAND(a.payload, a.target, ParseRuleFunction())); }}},
      {"OR", {false, false, [](const RuleArgs& a) { return Upcast(logic::NewOR(a.payload, a.target, ParseRuleFunction())); }}},
      {"NOT", {false, false, [](const RuleArgs& a) { return Upcast(logic::NewNOT(a.payload, a.target, ParseRuleFunction())); }}},
      {"MATCH", {false, false, [](const RuleArgs& a) { return Upcast(common::NewMatch(a.target)); }}},
  };
  // clang-format on
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, RuleKind, std::less<>> kinds = BuiltinKinds();
};

Registry& Kinds() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterRuleKind(std::string name, RuleKind kind) {
  Registry& r = Kinds();
  std::unique_lock lock(r.mu);
  r.kinds.insert_or_assign(std::move(name), std::move(kind));
}

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const SubRulesPtr& subRules) {
  if (tp != "MATCH" && payload.empty()) return Error::Format("missing subsequent parameters: {}", tp);
  RuleKind kind;
  {
    Registry& r = Kinds();
    std::shared_lock lock(r.mu);
    auto it = r.kinds.find(tp);
    if (it == r.kinds.end()) return Error::Format("unsupported rule type: {}", tp);
    kind = it->second;
  }
  RuleArgs args{tp, payload, target, params, false, false, subRules};
  if (kind.forceSource) {
    args.isSource = true;
    args.noResolve = true;
  } else if (kind.readsParams) {
    common::ParsedParams p = common::ParseParams(params);
    args.isSource = p.isSource;
    args.noResolve = p.noResolve;
  }
  return kind.make(args);
}

common::ParseRuleFunc ParseRuleFunction() {
  return [](std::string_view tp, std::string_view payload, std::string_view target,
            std::span<const std::string> params, const SubRulesPtr& subRules) {
    return ParseRule(tp, payload, target, params, subRules);
  };
}

}  // namespace veltrane::rules
