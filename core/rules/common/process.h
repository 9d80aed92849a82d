// Rules on the local process that owns a connection: its name or its full
// path, compared ignoring case, by case-insensitive regular expression, or
// by glob pattern on lower-cased texts. The process is looked up through
// the helper before the first process rule reads it.
#pragma once

#include "core/rules/common/base.h"
#include "core/rules/common/text.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::rules::common {

class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType ruleType, std::optional<Regexp> regexp);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string pattern_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::optional<Regexp> regexp_;
  std::string lowerPattern_;  // wildcard kinds
};

// ruleType is one of kProcessName, kProcessPath, kProcessNameRegex,
// kProcessPathRegex, kProcessNameWildcard, kProcessPathWildcard. The regular
// expression kinds fail with the engine's compile error.
Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter,
                                            constant::RuleType ruleType);

}  // namespace veltrane::rules::common
