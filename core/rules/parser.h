// The rule parser: one rule line's fields in, one rule out. Rule types are
// found by their upper-case name in a registry; the built-in kinds are
// registered in one table, and a kind living elsewhere registers with one
// line of its own.
#pragma once

#include "core/rules/common/base.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::rules {

using common::RulePtr;
using common::SubRules;
using common::SubRulesPtr;

// What a rule constructor receives.
struct RuleArgs {
  std::string_view type;
  std::string_view payload;
  std::string_view target;
  std::span<const std::string> params;
  // The (source, no-resolve) pair from params for kinds that read params;
  // both set for the SRC- kinds; both clear otherwise.
  bool isSource = false;
  bool noResolve = false;
  const SubRulesPtr& subRules;
};

struct RuleKind {
  // Read "src" and "no-resolve" from the params.
  bool readsParams = false;
  // A SRC- kind: source and no-resolve whatever the params say.
  bool forceSource = false;
  std::function<Result<RulePtr>(const RuleArgs&)> make;
};

// Adds or replaces a kind. Meant for start-up, before configurations are
// parsed; safe to call concurrently with parsing.
void RegisterRuleKind(std::string name, RuleKind kind);

// Builds the rule of one line (as cut by common::ParseRulePayload). Fails
// with "missing subsequent parameters: %s" for an empty payload (MATCH
// excepted), "unsupported rule type: %s" for an unknown name, or the
// constructor's own error unchanged. subRules is referred to by SUB-RULE
// rules only (weakly: the caller keeps it alive); the other kinds ignore it.
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const SubRulesPtr& subRules);

// ParseRule as the function value that logic rules and rule sets take.
common::ParseRuleFunc ParseRuleFunction();

}  // namespace veltrane::rules
