// Kinds of providers and of their content, with their fixed texts.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/enums.h"

#include <cstdint>
#include <string_view>

namespace veltrane::constant::provider {

// Where a provider's content comes from. Default text "Unknown".
enum class VehicleType : int32_t { kFile, kHTTP, kCompatible, kInline };

// Default text "Unknown".
enum class ProviderType : int32_t { kProxy, kRule };

// What the entries of a rule provider are. Default text "Unknown".
enum class RuleBehavior : int32_t { kDomain, kIPCIDR, kClassical };

// File format of a rule provider. Default text "Unknown".
enum class RuleFormat : int32_t { kYamlRule, kTextRule, kMrsRule };

std::string_view String(VehicleType v);
std::string_view String(ProviderType v);
std::string_view String(RuleBehavior v);
std::string_view String(RuleFormat v);

// The code of a behaviour in the binary rule-set format: 0, 1, 2, and 255
// for any value outside the table.
uint8_t Byte(RuleBehavior v);

// "domain", "ipcidr", "classical", compared exactly; else
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view s);
// "" and "yaml", "text", "mrs", compared exactly; else
// "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

}  // namespace veltrane::constant::provider

VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::provider::VehicleType);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::provider::ProviderType);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::provider::RuleBehavior);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::provider::RuleFormat);
