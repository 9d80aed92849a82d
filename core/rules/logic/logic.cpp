#include "core/rules/logic/logic.h"

#include <algorithm>

namespace veltrane::rules::logic {

using constant::RuleType;

Result<std::vector<Range>> format(std::string_view payload) {
  std::vector<size_t> open;
  std::vector<Range> ranges;
  // Parentheses are ASCII and never part of a multi-byte sequence, so a
  // byte scan sees the same positions as a decoded one.
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Error::New("missing '('");
      ranges.push_back(Range{open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Error::New("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ranges) {
  std::vector<Range> kept;
  for (const Range& rr : ranges) {
    if (rr.start == 0 && rr.end + 1 == payload.size()) continue;
    bool inside = std::any_of(kept.begin(), kept.end(), [&](const Range& r) { return r.containRange(rr); });
    if (!inside) kept.push_back(rr);
  }
  return kept;
}

namespace {

Result<RulePtr> payloadToRule(std::string_view subPayload, const ParseRuleFunc& parse) {
  common::RulePayload cut = common::ParseRulePayload(subPayload, false);
  if (cut.Type.empty()) return Error::Format("[{}] format is error", subPayload);
  if (cut.Type == "MATCH" || cut.Type == "SUB-RULE") {
    return Error::Format("unsupported rule type [{}] on logic rule", cut.Type);
  }
  return parse(cut.Type, cut.Payload, "", cut.Params, nullptr);
}

// The first usable target of the named set: rules that match with the
// pass-rule target, or with a proxy that leads to a pass-rule adapter, are
// passed over.
RuleMatch matchSubRules(Metadata& metadata, const std::string& name, const SubRules* table,
                        const RuleMatchHelper& helper) {
  if (!table) return {};
  auto it = table->find(name);
  if (it == table->end()) return {};
  for (const RulePtr& rule : it->second) {
    RuleMatch m = rule->Match(metadata, helper);
    if (!m.Matched) continue;
    if (m.Adapter == "PASS-RULE") continue;
    if (helper.CheckPassRule && helper.CheckPassRule(m.Adapter)) continue;
    return m;
  }
  return {};
}

}  // namespace

Error Logic::parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') return Error::New("payload format error");
  auto ranges = format(payload);
  if (!ranges) return ranges.error();
  for (const Range& r : findSubRuleRange(payload, *ranges)) {
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return rule.error();
    rules_.push_back(std::move(*rule));
  }
  return {};
}

Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string_view adapter, RuleType ruleType,
                                        const SubRulesPtr& subRules, const ParseRuleFunc& parse,
                                        std::string_view oneRuleError) {
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(adapter), ruleType, subRules);
  std::string wrapped;
  std::string_view text = payload;
  if (ruleType == RuleType::kSubRules) {
    wrapped = fmt::format("({})", payload);
    text = wrapped;
  }
  if (Error err = logic->parsePayload(text, parse)) return err;
  if (!oneRuleError.empty() && logic->rules_.size() != 1) return Error::New(std::string(oneRuleError));
  return logic;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::kAND, nullptr, parse, {});
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::kOR, nullptr, parse, {});
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::kNOT, nullptr, parse, "not rule must contain one rule");
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRulesPtr& subRules, const ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::kSubRules, subRules, parse, "Sub-Rule rule must contain one rule");
}

RuleMatch Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  switch (ruleType_) {
    case RuleType::kAND:
      for (const RulePtr& r : rules_) {
        if (!r->Match(metadata, helper).Matched) return {};
      }
      return RuleMatch{true, adapter_};
    case RuleType::kOR:
      for (const RulePtr& r : rules_) {
        if (r->Match(metadata, helper).Matched) return RuleMatch{true, adapter_};
      }
      return {};
    case RuleType::kNOT:
      if (!rules_.empty() && !rules_.front()->Match(metadata, helper).Matched) return RuleMatch{true, adapter_};
      return {};
    case RuleType::kSubRules:
      if (!rules_.empty() && rules_.front()->Match(metadata, helper).Matched) {
        SubRulesPtr table = subRules_.lock();
        return matchSubRules(metadata, adapter_, table.get(), helper);
      }
      return {};
    default:
      return {};
  }
}

std::string Logic::Payload() const {
  std::call_once(payloadOnce_, [this] {
    auto cond = [](const RulePtr& r) { return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload()); };
    switch (ruleType_) {
      case RuleType::kAND:
      case RuleType::kOR: {
        std::string joined;
        for (size_t i = 0; i < rules_.size(); ++i) {
          if (i > 0) joined += ruleType_ == RuleType::kAND ? " && " : " || ";
          joined += cond(rules_[i]);
        }
        payload_ = fmt::format("({})", joined);
        break;
      }
      case RuleType::kNOT:
        if (!rules_.empty()) payload_ = fmt::format("(!{})", cond(rules_.front()));
        break;
      default:
        break;
    }
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const RulePtr& r : rules_) {
    auto more = r->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return names;
}

}  // namespace veltrane::rules::logic
