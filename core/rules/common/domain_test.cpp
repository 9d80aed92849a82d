#include "core/rules/common/domain.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::rules::common {
namespace {

enum class Kind { kDomain, kSuffix, kKeyword, kRegex, kWildcard };

RulePtr Make(Kind kind, std::string_view payload) {
  switch (kind) {
    case Kind::kDomain:
      return NewDomain(payload, "PROXY");
    case Kind::kSuffix:
      return NewDomainSuffix(payload, "PROXY");
    case Kind::kKeyword:
      return NewDomainKeyword(payload, "PROXY");
    case Kind::kWildcard:
      return NewDomainWildcard(payload, "PROXY");
    case Kind::kRegex: {
      auto r = NewDomainRegex(payload, "PROXY");
      EXPECT_TRUE(r) << r.error().Message();
      return r ? RulePtr(*r) : nullptr;
    }
  }
  return nullptr;
}

struct Case {
  Kind kind;
  std::string payload;
  std::string host;
  std::string sniffHost;
  bool want;
};

class DomainRules : public ::testing::TestWithParam<Case> {};

TEST_P(DomainRules, MatchTheRuleHost) {
  const Case& c = GetParam();
  RulePtr rule = Make(c.kind, c.payload);
  ASSERT_TRUE(rule);
  constant::Metadata m;
  m.Host = c.host;
  m.SniffHost = c.sniffHost;
  RuleMatch got = rule->Match(m, {});
  EXPECT_EQ(got.Matched, c.want) << c.payload << " vs host " << c.host << " sniffed " << c.sniffHost;
  EXPECT_EQ(got.Adapter, c.want ? "PROXY" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainRules,
    ::testing::Values(
        Case{Kind::kDomain, "example.com", "example.com", "", true},
        Case{Kind::kDomain, "Example.COM", "example.com", "", true},
        // Only the rule's side is lowered.
        Case{Kind::kDomain, "example.com", "EXAMPLE.com", "", false},
        Case{Kind::kDomain, "example.com", "a.example.com", "", false},
        // The sniffed host wins over the requested one.
        Case{Kind::kDomain, "example.com", "other.org", "example.com", true},
        Case{Kind::kDomain, "example.com", "example.com", "other.org", false},
        Case{Kind::kSuffix, "example.com", "example.com", "", true},
        Case{Kind::kSuffix, "example.com", "a.example.com", "", true},
        Case{Kind::kSuffix, "example.com", "badexample.com", "", false},
        Case{Kind::kSuffix, "example.com", "com", "", false},
        Case{Kind::kSuffix, ".example.com", ".example.com", "", true},
        Case{Kind::kSuffix, ".example.com", "a.example.com", "", false},
        Case{Kind::kSuffix, "example.com", "A.EXAMPLE.COM", "", false},
        Case{Kind::kKeyword, "Shop", "myshop.example.com", "", true},
        Case{Kind::kKeyword, "Shop", "MYSHOP.EXAMPLE.COM", "", false},
        Case{Kind::kKeyword, "shop", "", "", false},
        // Non-ASCII payloads lower by their code points.
        Case{Kind::kKeyword, "\xC3\x84RGER", "\xC3\xA4rger.example", "", true},
        Case{Kind::kWildcard, "*.example.com", "a.example.com", "", true},
        Case{Kind::kWildcard, "*.example.com", "a.b.example.com", "", true},
        Case{Kind::kWildcard, "*.example.com", "example.com", "", false},
        Case{Kind::kWildcard, "*.EXAMPLE.com", "a.example.com", "", true},
        Case{Kind::kWildcard, "*.example.com", "A.EXAMPLE.COM", "", false},
        Case{Kind::kWildcard, "*", "", "", true},
        Case{Kind::kWildcard, "*", "anything.example", "", true},
        // The expression ignores case on both sides and is unanchored unless
        // it anchors itself.
        Case{Kind::kRegex, "example", "www.EXAMPLE.com", "", true},
        Case{Kind::kRegex, "^example\\.com$", "www.example.com", "", false},
        Case{Kind::kRegex, "^(a|b)c$", "BC", "", true},
        Case{Kind::kRegex, "^a{1,3}b$", "aaab", "", true},
        Case{Kind::kRegex, "^a{1,3}b$", "aaaab", "", false},
        Case{Kind::kRegex, "^$", "", "", true},
        // A host that is not valid UTF-8 is still searched.
        Case{Kind::kRegex, "shop", "\xFF" "shop", "", true}));

TEST(DomainRules, PayloadTypeAndAdapter) {
  struct Want {
    RulePtr rule;
    std::string payload;
    constant::RuleType type;
  };
  auto re = NewDomainRegex("^A(b|C)$", "R");
  ASSERT_TRUE(re);
  Want wants[] = {
      {NewDomain("Example.COM", "R"), "example.com", constant::RuleType::kDomain},
      {NewDomainSuffix("Example.COM", "R"), "example.com", constant::RuleType::kDomainSuffix},
      {NewDomainKeyword("Shop", "R"), "shop", constant::RuleType::kDomainKeyword},
      {NewDomainWildcard("*.Example", "R"), "*.example", constant::RuleType::kDomainWildcard},
      // The expression is shown as written.
      {*re, "^A(b|C)$", constant::RuleType::kDomainRegex},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(w.rule->Payload(), w.payload);
    EXPECT_EQ(w.rule->RuleType(), w.type);
    EXPECT_EQ(w.rule->Adapter(), "R");
    EXPECT_TRUE(w.rule->ProviderNames().empty());
  }
}

TEST(DomainRules, RegexCompileErrorIsReturned) {
  auto r = NewDomainRegex("^(a|b$", "R");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("error parsing regexp"), std::string::npos) << r.error().Message();
}

// A pathological expression on a long host name gives up as no match.
TEST(RegexLimits, DomainRuleOnLongHostReportsNoMatch) {
  auto rule = NewDomainRegex("^(a+)+$", "PROXY");
  ASSERT_TRUE(rule);
  constant::Metadata m;
  m.Host = std::string(4000, 'a');
  m.Host += '!';
  EXPECT_FALSE((*rule)->Match(m, {}).Matched);
  m.Host = "aaaa";
  EXPECT_TRUE((*rule)->Match(m, {}).Matched);
}

}  // namespace
}  // namespace veltrane::rules::common
