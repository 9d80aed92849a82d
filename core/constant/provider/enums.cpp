#include "core/constant/provider/enums.h"

#include <array>

namespace veltrane::constant::provider {
namespace {

template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, int32_t v) {
  if (v < 0 || static_cast<size_t>(v) >= N) return "Unknown";
  return texts[static_cast<size_t>(v)];
}

constexpr std::array<std::string_view, 4> kVehicleTexts = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 2> kProviderTexts = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 3> kBehaviorTexts = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormatTexts = {"YamlRule", "TextRule", "MrsRule"};

}  // namespace

std::string_view String(VehicleType v) { return Lookup(kVehicleTexts, static_cast<int32_t>(v)); }
std::string_view String(ProviderType v) { return Lookup(kProviderTexts, static_cast<int32_t>(v)); }
std::string_view String(RuleBehavior v) { return Lookup(kBehaviorTexts, static_cast<int32_t>(v)); }
std::string_view String(RuleFormat v) { return Lookup(kFormatTexts, static_cast<int32_t>(v)); }

uint8_t Byte(RuleBehavior v) {
  switch (v) {
    case RuleBehavior::kDomain: return 0;
    case RuleBehavior::kIPCIDR: return 1;
    case RuleBehavior::kClassical: return 2;
  }
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::kDomain;
  if (s == "ipcidr") return RuleBehavior::kIPCIDR;
  if (s == "classical") return RuleBehavior::kClassical;
  return Error::Format("unsupported behavior type: {}", s);
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  if (s.empty() || s == "yaml") return RuleFormat::kYamlRule;
  if (s == "text") return RuleFormat::kTextRule;
  if (s == "mrs") return RuleFormat::kMrsRule;
  return Error::Format("unsupported format type: {}", s);
}

}  // namespace veltrane::constant::provider
