#include "app/custom_rules/lines.h"

#include <gtest/gtest.h>

namespace tamrix::custom_rules {
namespace {

TEST(RuleLines, CustomRuleLine) {
  struct Case {
    config::CustomRule rule;
    const char* want;
  } cases[] = {
      {{"i", "DOMAIN-SUFFIX", "example.com", "DIRECT", true, {}}, "DOMAIN-SUFFIX,example.com,DIRECT"},
      {{"i", "IP-CIDR", "10.0.0.0/8", "DIRECT", true, {"no-resolve"}}, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {{"i", "match", "ignored", "Proxy", true, {}}, "MATCH,Proxy"},
      {{"i", "domain", "a.com", "P", false, {"a", "b"}}, "domain,a.com,P,a,b"},
      {{"2", "match", "", "DIRECT", true, {"no-resolve"}}, "MATCH,DIRECT,no-resolve"},
      {{"5", "MaTcH", "x", "T", true, {}}, "MATCH,T"},
  };
  for (const auto& c : cases) EXPECT_EQ(CustomRuleLine(c.rule), c.want);
}

TEST(RuleLines, Normalize) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"  domain-suffix , a.com,Proxy  ", "DOMAIN-SUFFIX, a.com,Proxy"},
      {"match", "MATCH"},
      {" geoip,cn,Direct", "GEOIP,cn,Direct"},
      {"\xe2\x80\x83" "domain,x\xc2\xa0", "DOMAIN,x"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRuleLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace tamrix::custom_rules
