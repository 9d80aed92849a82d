// What every rule of the rule packages shares: the empty provider list, the
// payload error, the sub-rule table and the rule-line cutter.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/rule.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <vector>

namespace veltrane::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// "payloadRule error": a payload that does not parse.
extern const Error ErrPayload;

// A match with the rule's target, or no match with an empty target.
inline RuleMatch Answer(bool matched, const std::string& adapter) {
  return matched ? RuleMatch{true, adapter} : RuleMatch{};
}

// The address an address rule tests: the source when isSource is set, else
// the destination, resolved first through the helper unless noResolve is
// set. May be unset, which never matches.
const netip::IPAddr& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSource, bool noResolve);

// The part of the rule interface that plain rules answer alike.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// The named rule lists of the configuration's sub-rules, which SUB-RULE
// rules refer to. The loader fills it after parsing and then only reads it.
// SUB-RULE rules hold it weakly (sets contain SUB-RULE rules, so a strong
// reference would be a cycle): whoever keeps the rules in force keeps this
// very table alive with them. The same type as the tunnel's table, so the
// one shared pointer can be handed on.
using SubRules = std::map<std::string, std::vector<RulePtr>>;
using SubRulesPtr = std::shared_ptr<SubRules>;

// The rule parser as handed to logic rules and rule sets, so that they do
// not depend on the package that holds the type table.
using ParseRuleFunc = std::function<Result<RulePtr>(std::string_view tp, std::string_view payload,
                                                    std::string_view target, std::span<const std::string> params,
                                                    const SubRulesPtr& sub_rules)>;

// One rule line TYPE,PAYLOAD,TARGET[,PARAM...] cut into its fields.
struct RulePayload {
  std::string Type;  // upper-cased
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};

// Cuts a line at every "," and strips blanks around each field. Lines of
// logic rules and rule sets have no target (withTarget false). The types
// whose payload may hold commas (logic rules, sub-rules, regular
// expressions) take everything between the first and the last field as
// payload and no params. Never fails.
RulePayload ParseRulePayload(std::string_view line, bool withTarget);

struct ParsedParams {
  bool isSource = false;
  // Set also whenever isSource is.
  bool noResolve = false;
};
// Reads the exact, case-sensitive words "src" and "no-resolve"; any other
// word is ignored.
ParsedParams ParseParams(std::span<const std::string> params);

}  // namespace veltrane::rules::common
