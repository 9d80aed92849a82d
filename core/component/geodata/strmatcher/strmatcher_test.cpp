#include "core/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace veltrane::geodata::strmatcher {
namespace {

TEST(Matchers, SingleMatchersCompareBytesExactly) {
  struct Case {
    Type t;
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {Type::kFull, "example.com", "example.com", true},     {Type::kFull, "example.com", "a.example.com", false},
      {Type::kFull, "example.com", "EXAMPLE.com", false},    {Type::kSubstr, "amp", "example.com", true},
      {Type::kSubstr, "AMP", "example.com", false},          {Type::kDomain, "example.com", "example.com", true},
      {Type::kDomain, "example.com", "a.b.example.com", true}, {Type::kDomain, "example.com", "badexample.com", false},
      {Type::kDomain, "example.com", "com", false},          {Type::kRegex, "^a+\\.com$", "aaa.com", true},
      {Type::kRegex, "exa", "www.example.com", true},        {Type::kRegex, "^\\d+$", "123", true},
      {Type::kRegex, "^A", "a", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.t, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.name), c.want) << c.pattern << " " << c.name;
  }
  EXPECT_EQ((*New(Type::kFull, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::kSubstr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::kDomain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::kRegex, "a+"))->String(), "regexp:a+");
  auto bad = New(Type::kRegex, "(a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("error parsing regexp: ", 0), 0u) << bad.error().Message();
  EXPECT_FALSE(New(Type::kRegex, "(a)\\1"));  // no back-references
}

TEST(ACAutomaton, KeywordsIgnoreCaseAndFindNestedOnes) {
  ACAutomaton ac;
  for (const char* k : {"Shop", "wxyz", "xy", "a/b"}) ac.Add(k, Type::kSubstr);
  ac.Build();
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"myshop.example", true}, {"MYSHOP.EXAMPLE", true}, {"qxyz", true},   {"xz.wy", false},
      {"aab.com", true},        {"a-b.com", false},       {"\xff\xfe", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ac.Match(c.name), c.want) << c.name;
  EXPECT_EQ(Symbol('/'), Symbol('a'));
  EXPECT_EQ(Symbol('.'), 40);
  EXPECT_EQ(Symbol(0xC3), 0);
}

TEST(ACAutomaton, DomainAndFullKinds) {
  ACAutomaton ac;
  ac.Add("example.com", Type::kDomain);
  ac.Add("exact.org", Type::kFull);
  ac.Build();
  EXPECT_TRUE(ac.Match("example.com"));
  EXPECT_TRUE(ac.Match("a.example.com"));
  EXPECT_FALSE(ac.Match("badexample.com"));
  EXPECT_TRUE(ac.Match("exact.org"));
  EXPECT_FALSE(ac.Match("a.exact.org"));
}

TEST(MphMatcherGroup, HashAndDomainRules) {
  EXPECT_EQ(RollingHash(".example.com"), RollingHash("example.com") * 16777619u + 46u);
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_NE(StrHash("abc", 0), StrHash("abc", 1));
  EXPECT_NE(StrHash(std::string(40, 'a'), 7), StrHash(std::string(41, 'a'), 7));

  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("Example.com", Type::kDomain));
  ASSERT_TRUE(g.AddPattern("full.org", Type::kFull));
  ASSERT_TRUE(g.AddPattern("Tracker", Type::kSubstr));
  auto id = g.AddPattern("^ads[0-9]+\\.", Type::kRegex);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_FALSE(g.AddPattern("(", Type::kRegex));
  g.Build();
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.com", true}, {"a.b.example.com", true}, {"badexample.com", false}, {"full.org", true},
      {"a.full.org", false}, {"mytracker.net", true},   {"ads12.cdn.net", true},   {"ads.cdn.net", false},
      {"com", false},        {"", false},               {"empty___", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.MatchAny(c.name), c.want) << c.name;
    EXPECT_EQ(g.Match(c.name).size(), c.want ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(g.Match("example.com"), std::vector<uint32_t>{1});
}

TEST(MphMatcherGroup, PlaceholderAndManyKeys) {
  MphMatcherGroup empty;
  empty.Build();
  EXPECT_EQ(empty.RuleCount(), 1u);
  EXPECT_TRUE(empty.MatchAny("empty___"));
  EXPECT_FALSE(empty.MatchAny("other"));

  MphMatcherGroup g(7);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(g.AddPattern("host" + std::to_string(i) + ".example.net", Type::kDomain));
  ASSERT_EQ(*g.AddPattern("^zz$", Type::kRegex), 7u);
  g.Build();
  EXPECT_EQ(g.RuleCount(), 6000u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(g.MatchAny("a.host" + std::to_string(i) + ".example.net")) << i;
    ASSERT_FALSE(g.MatchAny("host" + std::to_string(i) + "0.example.ne")) << i;
  }
  EXPECT_EQ(g.Match("zz"), std::vector<uint32_t>{7});
}

}  // namespace
}  // namespace veltrane::geodata::strmatcher
