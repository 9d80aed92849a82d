#include "app/resources/rule_lines.h"

#include "app/custom_rules/lines.h"
#include "app/subscription/merge_sections.h"

#include <gtest/gtest.h>

namespace tamrix::resources {
namespace {

std::vector<std::string> Numbered(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("DOMAIN,host" + std::to_string(i) + ".example");
  return v;
}

TEST(EffectiveLimit, DefaultCapAndZero) {
  EXPECT_EQ(EffectiveLimit(std::nullopt), 200u);
  EXPECT_EQ(EffectiveLimit(0), 0u);
  EXPECT_EQ(EffectiveLimit(1999), 1999u);
  EXPECT_EQ(EffectiveLimit(5000), 2000u);
}

TEST(FilterRuleLines, Windows) {
  struct Case {
    size_t lines;
    std::optional<std::string> query;
    size_t limit;
    size_t matched, entries;
  } cases[] = {
      {250, std::nullopt, 200, 250, 200},
      {250, std::string("   "), 200, 250, 200},     // blanks are no query
      {250, std::string("\u3000\t"), 5, 250, 5},    // nor is Unicode white space
      {3000, std::nullopt, EffectiveLimit(5000), 3000, 2000},
      {10, std::string("host1"), 0, 1, 0},         // limit 0: matched but nothing listed
      {120, std::string("HOST1"), 5, 31, 5},       // host1, host10-19, host100-119: scan goes on
      {10, std::string("nothing"), 200, 0, 0},
      {0, std::nullopt, 200, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = FilterRuleLines(Numbered(c.lines), c.query, c.limit);
    EXPECT_EQ(r.matched, c.matched) << c.lines << " " << c.query.value_or("<none>");
    EXPECT_EQ(r.entries.size(), c.entries) << c.lines << " " << c.query.value_or("<none>");
  }
}

TEST(FilterRuleLines, EntriesKeepLineIndexAndNormalForm) {
  std::vector<std::string> lines{"DOMAIN,a.com,DIRECT", "domain-suffix , google.com,Proxy", "MATCH,DIRECT"};
  auto r = FilterRuleLines(lines, std::string(" Google "), 10);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].line, "domain-suffix , google.com,Proxy");
  EXPECT_EQ(r.entries[0].index, 1u);
  EXPECT_EQ(r.entries[0].normalized_line, "DOMAIN-SUFFIX, google.com,Proxy");
  EXPECT_EQ(RuleEntriesJson(r.entries),
            R"([{"line":"domain-suffix , google.com,Proxy","index":1,"normalizedLine":"DOMAIN-SUFFIX, google.com,Proxy"}])");
}

TEST(FilterRuleLines, FullUnicodeLowerCase) {
  struct Case {
    const char* line;
    const char* query;
    bool match;
  } cases[] = {
      {"DOMAIN-SUFFIX,google.com", "Google", true},
      {"DOMAIN-SUFFIX,GOOGLE.COM", "gOoGlE", true},
      {"DOMAIN-KEYWORD,ΣΟΦΙΑ", "σοφια", true},
      {"DOMAIN,İstanbul.example", "i̇stanbul", true},  // U+0130 lowers to i + U+0307
      {"DOMAIN,straße.de", "STRASSE", false},           // lower case, not case folding
      {"DOMAIN,ÄBC.de", "äbc", true},
  };
  for (const auto& c : cases) {
    auto r = FilterRuleLines({c.line}, std::string(c.query), 10);
    EXPECT_EQ(r.matched == 1, c.match) << c.line << " / " << c.query;
  }
}

TEST(NormalizeRuleLine, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  domain,Example.com,direct  ", "DOMAIN,Example.com,direct"},
      {"ip-cidr ,10.0.0.0/8", "IP-CIDR,10.0.0.0/8"},
      {"match", "MATCH"},
      {"\u00a0geosite,cn\u3000", "GEOSITE,cn"},
      {"ñame,x", "ñAME,x"},  // ASCII letters only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_rules::NormalizeRuleLine(c.in), c.out) << c.in;
}

TEST(DirectRuleForHost, Forms) {
  struct Case {
    const char* host;
    const char* rule;
  } cases[] = {
      {"203.0.113.5", "IP-CIDR,203.0.113.5/32,DIRECT,no-resolve"},
      {"010.0.0.1", "IP-CIDR,010.0.0.1/32,DIRECT,no-resolve"},
      {"256.1.1.1", "DOMAIN,256.1.1.1,DIRECT"},
      {"1.2.3", "DOMAIN,1.2.3,DIRECT"},
      {"1.2.3.4.5", "DOMAIN,1.2.3.4.5,DIRECT"},
      {"1..2.3", "DOMAIN,1..2.3,DIRECT"},
      {"fe80::1", "IP-CIDR6,fe80::1/128,DIRECT,no-resolve"},
      {"panel.example.com", "DOMAIN,panel.example.com,DIRECT"},
  };
  for (const auto& c : cases) EXPECT_EQ(subscription::DirectRuleForHost(c.host), c.rule) << c.host;
}

TEST(PlainRuleLines, CommentsBlanksAndCarriageReturns) {
  auto lines = PlainRuleLines("# head\r\nDOMAIN,a.com\r\n\r\n   # indented comment\n  DOMAIN-SUFFIX,b.com  \n\u3000\nx#y\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"DOMAIN,a.com", "DOMAIN-SUFFIX,b.com", "x#y"}));
  EXPECT_TRUE(PlainRuleLines("").empty());
  EXPECT_EQ(PlainRuleLines("- DOMAIN,a\n- DOMAIN,b"), (std::vector<std::string>{"- DOMAIN,a", "- DOMAIN,b"}));
}

}  // namespace
}  // namespace tamrix::resources
