#include "app/resources/views.h"

#include <gtest/gtest.h>

namespace tamrix::resources {
namespace {

std::string Nested(int depth) {
  std::string s = "rule-providers: ";
  for (int i = 1; i < depth; ++i) s += "[";
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "\n";
}

TEST(YamlRootView, DecodesOrFailsWhole) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_has;  // part of the error text
  } cases[] = {
      {"rule-providers:\n  b: {type: http, interval: 60}\n  a: {path: ./a.yaml}\nrules: [x]\nproxy-groups: 1\n", true, ""},
      {"---\n", true, ""},
      {"rule-providers:\nrule-providers2: 1\n", true, ""},
      {"rule-providers: ~\n", true, ""},
      {"rule-providers:\n  a:\n", true, ""},  // an empty entry: every member absent
      {"other: 1\nother: 2\n", true, ""},     // unknown keys are passed over
      {"rule-providers:\n  a: ~\n", false, "expected struct YamlProvider"},
      {"rule-providers:\n  a: [1]\n", false, "expected struct YamlProvider"},
      {"rule-providers:\n  a: {interval: word}\n", false, "expected u64"},
      {"rule-providers:\n  a: {interval: -5}\n", false, "expected u64"},
      {"rule-providers: [a]\n", false, "invalid type: sequence"},
      {"rule-providers: {}\nrule-providers: {}\n", false, "duplicate field `rule-providers`"},
      {"rule-providers:\n  a: {url: x, url: y}\n", false, "duplicate field `url`"},
      {"- a\n- b\n", false, "expected struct YamlRoot"},
      {"just words\n", false, "expected struct YamlRoot"},
      {"~\n", false, "expected struct YamlRoot"},
      {"a: 1\n---\nb: 2\n", false, "more than one document"},
      {"a: [\n", false, "yaml:"},
      {Nested(128), false, "invalid type: sequence"},  // 128 levels are read
      {Nested(129), false, "nesting deeper"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfigYamlRoot(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : r.error());
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(YamlRootView, ProvidersInByteOrderLaterDuplicateWins) {
  auto r = ParseConfigYamlRoot(
      "rule-providers:\n  beta: {url: one}\n  alpha: {type: file, behavior: domain, path: ./a.yaml, interval: 86400}\n"
      "  Zed: {}\n  beta: {url: two}\n  anchored: &x {url: shared}\n  alias: *x\n");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->rule_providers);
  std::vector<std::string> names;
  for (const auto& [n, _] : *r->rule_providers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alias", "alpha", "anchored", "beta"}));
  const auto& m = *r->rule_providers;
  EXPECT_EQ(m.at("beta").url, "two");
  EXPECT_EQ(m.at("alias").url, "shared");
  EXPECT_EQ(m.at("alpha").type, "file");
  EXPECT_EQ(m.at("alpha").behavior, "domain");
  EXPECT_EQ(m.at("alpha").path, "./a.yaml");
  EXPECT_EQ(m.at("alpha").interval, 86400u);
  EXPECT_EQ(m.at("Zed").url, std::nullopt);
}

TEST(CombinedRootView, GroupsAndErrors) {
  auto r = ParseCombinedRoot("proxy-groups:\n  - {name: A, type: select}\n  - {type: x}\n  - {name: ''}\n  - {name: A}\n");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->proxy_groups);
  EXPECT_EQ(r->proxy_groups->size(), 4u);
  EXPECT_EQ((*r->proxy_groups)[0].name, "A");
  EXPECT_EQ((*r->proxy_groups)[1].name, std::nullopt);
  EXPECT_FALSE(ParseCombinedRoot("[1]\n").ok());
  EXPECT_NE(ParseCombinedRoot("[1]\n").error().find("struct CombinedRoot"), std::string::npos);
  EXPECT_FALSE(ParseCombinedRoot("rule-providers: {}\nrule-providers: {}\n").ok());
  EXPECT_FALSE(ParseCombinedRoot("proxy-groups: 3\n").ok());
}

TEST(YamlRulesRootView, ScalarsAsWritten) {
  auto r = ParseRulesRoot("rules:\n  - DOMAIN,a.com,DIRECT\n  - 123\n  - true\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rules, (std::vector<std::string>{"DOMAIN,a.com,DIRECT", "123", "true"}));
  EXPECT_FALSE(ParseRulesRoot("rules:\n  - {a: 1}\n").ok());
  EXPECT_FALSE(ParseRulesRoot("rules: {a: 1}\n").ok());
  EXPECT_EQ(ParseRulesRoot("other: 1\n")->rules, std::nullopt);
  EXPECT_NE(ParseRulesRoot("[1]").error().find("struct YamlRulesRoot"), std::string::npos);
}

TEST(RuleSetFile, LinesAndCounts) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
    std::optional<uint64_t> count;
  } cases[] = {
      {"payload:\n  - DOMAIN,a.com\n  - 42\n  - !x DOMAIN,b.com\n  - [n]\n  - ~\n", {"DOMAIN,a.com", "DOMAIN,b.com"}, 5},
      {"payload: []\n", {}, 0},
      {"payload: ~\n", {}, std::nullopt},
      {"payload:\n", {}, std::nullopt},
      {"other: 1\n", {}, std::nullopt},
      {"payload: {a: 1}\n", {}, std::nullopt},
      {"payload: !tagged\n  - DOMAIN,a.com\n  - DOMAIN,b.com\n", {}, 2},  // the count removes the list's tag
      {"DOMAIN,a.com\n# comment\n\nDOMAIN,b.com\n", {"DOMAIN,a.com", "DOMAIN,b.com"}, std::nullopt},
      {"- DOMAIN,a.com\n- DOMAIN,b.com\n", {"- DOMAIN,a.com", "- DOMAIN,b.com"}, std::nullopt},
      {"", {}, std::nullopt},
      {"payload:\n  - '  spaced  '\n", {"  spaced  "}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleSetLines(c.text), c.lines) << c.text;
    EXPECT_EQ(RuleSetCount(c.text), c.count) << c.text;
  }
}

}  // namespace
}  // namespace tamrix::resources
