// The text forms that tie the rules records to the engine's rules list.
#pragma once

#include "app/config/settings.h"

#include <string>
#include <string_view>

namespace tamrix::custom_rules {

// "MATCH,<target>" for the match type (any letter case), else
// "<type>,<value>,<target>", then ",<flag>" for each flag.
std::string CustomRuleLine(const config::CustomRule& r);

// Trimmed; the first field (all of a line without a comma) trimmed and in
// ASCII upper case; everything after the first comma unchanged.
std::string NormalizeRuleLine(std::string_view line);

// Whether s is "match" in any ASCII letter case.
bool IsMatchType(std::string_view s);

}  // namespace tamrix::custom_rules
