#include "core/constant/provider/enums.h"
#include "core/constant/provider/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::constant::provider {
namespace {

template <typename E>
void ExpectTexts(const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(String(static_cast<E>(i)), texts[i]) << i;
  EXPECT_EQ(String(static_cast<E>(texts.size())), "Unknown");
  EXPECT_EQ(String(static_cast<E>(-1)), "Unknown");
}

TEST(ProviderEnums, Texts) {
  ExpectTexts<VehicleType>({"File", "HTTP", "Compatible", "Inline"});
  ExpectTexts<ProviderType>({"Proxy", "Rule"});
  ExpectTexts<RuleBehavior>({"Domain", "IPCIDR", "Classical"});
  ExpectTexts<RuleFormat>({"YamlRule", "TextRule", "MrsRule"});
}

TEST(ProviderEnums, BehaviorByte) {
  EXPECT_EQ(Byte(RuleBehavior::kDomain), 0);
  EXPECT_EQ(Byte(RuleBehavior::kIPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::kClassical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(3)), 255);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(-1)), 255);
}

TEST(ProviderEnums, ParseBehavior) {
  struct Case {
    std::string in;
    int want;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{
           {"domain", 0}, {"ipcidr", 1}, {"classical", 2}, {"Domain", -1}, {"IPCIDR", -1}, {"", -1}}) {
    auto r = ParseBehavior(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "unsupported behavior type: " + c.in);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
}

TEST(ProviderEnums, ParseRuleFormat) {
  struct Case {
    std::string in;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0}, {"yaml", 0}, {"text", 1}, {"mrs", 2}, {"MRS", -1}, {"Mrs", -1}, {"yml", -1}}) {
    auto r = ParseRuleFormat(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "unsupported format type: " + c.in);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
  EXPECT_EQ(String(*ParseRuleFormat("")), "YamlRule");
}

}  // namespace
}  // namespace veltrane::constant::provider
