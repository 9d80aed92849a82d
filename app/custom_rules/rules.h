// The user's custom rules and switched-off subscription rules: the checks
// of a rule's value, rule ids, and the two commands that read and replace
// both records in the settings document.
#pragma once

#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/shell/app.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tamrix::custom_rules {

// None when the value suits the rule type (compared in ASCII upper case),
// else what the value must be. Types it does not know pass.
std::optional<std::string> ValidateRuleValue(std::string_view rule_type, std::string_view value);

bool IsValidCidr(std::string_view s, bool ipv6_only);
bool IsNumberOrRange(std::string_view s, uint32_t max);
bool IsPortList(std::string_view s);
bool ContainsSlash(std::string_view s);
bool ContainsWhitespace(std::string_view s);

// Fills the bytes from the operating system's random source.
using RandomSource = std::function<std::error_code(std::span<uint8_t>)>;
std::error_code SystemRandom(std::span<uint8_t> out);

// "cr_<now in base 36>_<8 hex digits of 4 random bytes>".
Expected<std::string, std::error_code> NewCustomRuleId(int64_t now_ms, const RandomSource& random);

struct AppliedRules {
  config::CustomRulesConfig custom_rules;
  config::SubscriptionRulesConfig subscription_rules;
  // {"customRules": ..., "subscriptionRules": ...}
  std::string ToJson() const;
};

// Cleans up and checks every rule, gives blank ids new ones, normalises the
// disabled lines, writes the settings document and installs it, then queues
// a reload. The first failed check is Internal with its text; nothing is
// stored then, nor when the write fails.
AppResult<AppliedRules> RulesApply(const AppHandle& app, config::SettingsState& settings, config::CustomRulesConfig custom,
                                   config::SubscriptionRulesConfig subscription,
                                   const RandomSource& random = SystemRandom);

// The stored custom rules as JSON.
std::string CustomRulesLoad(config::SettingsState& settings);

}  // namespace tamrix::custom_rules
