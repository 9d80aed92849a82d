// Unicode case and blank handling of rule payloads and matched values. Each
// code point maps by its simple case mapping; a byte that is not valid UTF-8
// reads as U+FFFD.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/regex/regex.h"

#include <string>
#include <string_view>

namespace veltrane::rules::common {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Replaces out with the lower-case form of s, keeping out's storage.
void LowerInto(std::string& out, std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

// A rule's regular expression: case-insensitive, under the engine's match
// limits. The error reads "error parsing regexp: <reason>: `pattern`".
using regex::Regexp;
Result<Regexp> CompileRuleRegexp(std::string_view pattern);

}  // namespace veltrane::rules::common
