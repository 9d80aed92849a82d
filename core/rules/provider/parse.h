// The three file forms of a rule set (YAML with a `payload` or `rules`
// list, text with one entry per line, and the zstd-compressed binary
// form), their readers, and the converter behind "convert-ruleset".
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/provider/enums.h"
#include "core/rules/provider/strategy.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::rules::provider {

using constant::provider::RuleFormat;

// "MRS" and the version byte 1.
inline constexpr uint8_t kMrsMagic[4] = {0x4D, 0x52, 0x53, 0x01};
// The most a binary rule set may decompress to; a larger one is refused
// rather than held in memory.
inline constexpr size_t kMaxMrsSize = size_t{256} << 20;

// Resets the strategy, fills it from content in the given form and
// finishes it. YAML is decoded one entry line at a time against the list
// key's line, never as a whole document.
Result<RuleStrategyPtr> rulesParse(std::span<const uint8_t> content, RuleStrategyPtr strategy, RuleFormat format);
// The binary form: fails with "invalid format" for a strategy without one,
// "invalid MrsMagic bytes", "invalid behavior", "length is invalid", the
// decompressor's errors or the body reader's.
Result<RuleStrategyPtr> rulesMrsParse(std::span<const uint8_t> content, RuleStrategyPtr strategy);

// Where converted bytes go; an error ends the conversion with it.
using Writer = std::function<Error(std::span<const uint8_t>)>;
// A domain or ipcidr rule set in YAML or text becomes the binary form; a
// binary one becomes text, one entry per line. Fails with "invalid format"
// for classical sets, "empty rule" when nothing was accepted, or the first
// error of parsing or of out.
Error ConvertToMrs(std::span<const uint8_t> content, RuleBehavior behavior, RuleFormat format, const Writer& out);

// The "convert-ruleset" command: <behavior> <format> <source file> <target
// file>. Prints the first error on standard error and gives the exit
// status (0 on success).
int ConvertMain(const std::vector<std::string>& args);

}  // namespace veltrane::rules::provider
