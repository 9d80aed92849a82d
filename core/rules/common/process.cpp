#include "core/rules/common/process.h"

#include "core/component/wildcard/wildcard.h"
#include "core/rules/common/text.h"

namespace veltrane::rules::common {

using constant::RuleType;

Process::Process(std::string pattern, std::string adapter, constant::RuleType ruleType, std::optional<Regexp> regexp)
    : pattern_(std::move(pattern)), adapter_(std::move(adapter)), ruleType_(ruleType), regexp_(std::move(regexp)) {
  if (ruleType_ == RuleType::kProcessNameWildcard || ruleType_ == RuleType::kProcessPathWildcard) {
    lowerPattern_ = ToLower(pattern_);
  }
}

RuleMatch Process::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  if (helper.FindProcess) helper.FindProcess();
  bool ok = false;
  switch (ruleType_) {
    case RuleType::kProcessName:
      ok = EqualFold(metadata.Process, pattern_);
      break;
    case RuleType::kProcessPath:
      ok = EqualFold(metadata.ProcessPath, pattern_);
      break;
    case RuleType::kProcessNameRegex:
      ok = regexp_ && regexp_->MatchString(metadata.Process);
      break;
    case RuleType::kProcessPathRegex:
      ok = regexp_ && regexp_->MatchString(metadata.ProcessPath);
      break;
    case RuleType::kProcessNameWildcard:
    case RuleType::kProcessPathWildcard: {
      // One lower-casing buffer per thread keeps matching free of allocation.
      thread_local std::string lowered;
      LowerInto(lowered, ruleType_ == RuleType::kProcessNameWildcard ? metadata.Process : metadata.ProcessPath);
      ok = wildcard::Match(lowerPattern_, lowered);
      break;
    }
    default:
      break;
  }
  return Answer(ok, adapter_);
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter,
                                            constant::RuleType ruleType) {
  std::optional<Regexp> regexp;
  if (ruleType == RuleType::kProcessNameRegex || ruleType == RuleType::kProcessPathRegex) {
    auto re = CompileRuleRegexp(pattern);
    if (!re) return re.error();
    regexp = std::move(*re);
  }
  return std::make_shared<Process>(std::string(pattern), std::string(adapter), ruleType, std::move(regexp));
}

}  // namespace veltrane::rules::common
