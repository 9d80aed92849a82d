// Rules built from other rules: AND, OR and NOT over conditions written as
// "((TYPE,PAYLOAD),(TYPE,PAYLOAD))", and SUB-RULE, which on its condition
// hands the connection to a named sub-rule set and answers with that set's
// first usable target.
#pragma once

#include "core/rules/common/base.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::logic {

using common::Metadata;
using common::ParseRuleFunc;
using common::RuleMatch;
using common::RuleMatchHelper;
using common::RulePtr;
using common::SubRules;
using common::SubRulesPtr;

// The byte positions of one "(" and its matching ")".
struct Range {
  size_t start = 0;
  size_t end = 0;
  // Whether other lies strictly inside this range.
  bool containRange(const Range& other) const { return other.start > start && other.end < end; }
};

class Logic final : public constant::Rule {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType ruleType, const SubRulesPtr& subRules = {})
      : payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        ruleType_(ruleType),
        subRules_(subRules) {}

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // For AND, OR and NOT the conditions' text, generated on first use:
  // "((DomainSuffix,example.com) && (Network,udp))", "(!(Network,udp))".
  // For SUB-RULE the payload as given.
  std::string Payload() const override;
  // The conditions' provider names in order, duplicates kept.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<std::shared_ptr<Logic>> NewLogic(std::string_view, std::string_view, constant::RuleType,
                                                 const SubRulesPtr&, const ParseRuleFunc&, std::string_view);

  Error parsePayload(std::string_view payload, const ParseRuleFunc& parse);

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Held weakly: sets hold SUB-RULE rules that name sets, and a strong
  // reference would keep every such table alive for good.
  std::weak_ptr<SubRules> subRules_;
  mutable std::once_flag payloadOnce_;
};

// parse builds each condition; it is used during construction only.
Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// Exactly one condition, else "not rule must contain one rule".
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// payload is one condition group, "(NETWORK,tcp)"; adapter names the set.
// The table is read at match time, so sets filled in later are seen. The
// caller keeps the table alive while the rule is matched (the tunnel holds
// it with its rules); a table that is gone yields no match.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRulesPtr& subRules, const ParseRuleFunc& parse);

// The ranges of every parenthesis pair in payload, sorted by start; fails
// with "missing '('" or "format error is missing )".
Result<std::vector<Range>> format(std::string_view payload);
// The top-level groups among ranges: neither the whole payload nor inside
// a group already kept.
std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ranges);

}  // namespace veltrane::rules::logic
