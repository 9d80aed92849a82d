#include "core/component/trie/domain_trie.h"

#include <gtest/gtest.h>

#include <optional>

namespace veltrane::trie {
namespace {

std::optional<int> Find(const DomainTrie<int>& t, std::string_view name) {
  const Node<int>* n = t.Search(name);
  if (!n) return std::nullopt;
  return n->Data();
}

struct Want {
  std::string name;
  std::optional<int> value;
};

struct PatternCase {
  std::string title;
  std::vector<std::pair<std::string, int>> patterns;
  std::vector<Want> wants;
};

class DomainTriePatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DomainTriePatterns, SearchFindsTheMostSpecificPattern) {
  const PatternCase& c = GetParam();
  // Each case runs on the trie as filled and again after Optimize, which
  // must not change any answer.
  for (bool optimized : {false, true}) {
    DomainTrie<int> t;
    for (const auto& [p, v] : c.patterns) ASSERT_FALSE(t.Insert(p, v)) << p;
    if (optimized) t.Optimize();
    for (const auto& w : c.wants) {
      EXPECT_EQ(Find(t, w.name), w.value) << c.title << ": " << w.name << (optimized ? " (optimized)" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainTriePatterns,
    ::testing::Values(
        PatternCase{"exact",
                    {{"example.com", 1}},
                    {{"example.com", 1}, {"a.example.com", {}}, {"com", {}}, {"xexample.com", {}}}},
        PatternCase{"plus covers the name and every name below",
                    {{"+.example.com", 1}},
                    {{"example.com", 1}, {"a.example.com", 1}, {"a.b.example.com", 1}, {"badexample.com", {}}}},
        PatternCase{"leading dot covers names below only",
                    {{".example.com", 1}},
                    {{"example.com", {}}, {"a.example.com", 1}, {"a.b.example.com", 1}}},
        PatternCase{"star covers exactly one label",
                    {{"*.example.com", 1}},
                    {{"a.example.com", 1}, {"example.com", {}}, {"a.b.example.com", {}}}},
        PatternCase{"star in an inner label",
                    {{"a.*.example.com", 1}},
                    {{"a.x.example.com", 1}, {"b.x.example.com", {}}, {"a.example.com", {}}}},
        PatternCase{"exact beats leading dot, fallback climbs back",
                    {{"a.example.com", 1}, {".example.com", 2}},
                    {{"a.example.com", 1}, {"b.example.com", 2}, {"x.a.example.com", 2}}},
        PatternCase{"exact before star before leading dot",
                    {{"example.com", 1}, {"*.com", 2}, {".com", 3}},
                    {{"example.com", 1}, {"other.com", 2}, {"a.other.com", 3}, {"com", {}}}},
        PatternCase{"a deeper exact path that ends unset falls back to star",
                    {{"x.a.example.com", 1}, {"*.example.com", 2}},
                    {{"a.example.com", 2}, {"x.a.example.com", 1}, {"y.a.example.com", {}}}},
        PatternCase{"case is ignored on both sides",
                    {{"Example.COM", 1}},
                    {{"EXAMPLE.COM", 1}, {"example.com", 1}}},
        PatternCase{"non-ASCII letters fold too",
                    {{"ÄBC.example", 1}},
                    {{"äbc.example", 1}, {"ÄBC.EXAMPLE", 1}}},
        PatternCase{"trailing dot, leading dot and invalid names find nothing",
                    {{"example.com", 1}, {".example.com", 2}},
                    {{"example.com.", {}},
                     {".example.com", {}},
                     {"", {}},
                     {"a..example.com", {}},
                     {" example.com", {}}}},
        PatternCase{"a pattern inserted twice keeps the later value",
                    {{"example.com", 1}, {"example.com", 2}, {"+.example.org", 3}, {"example.org", 4}},
                    {{"example.com", 2}, {"example.org", 4}, {"a.example.org", 3}}},
        PatternCase{"many siblings (map form) and one child (inline form)",
                    {{"a.example", 1}, {"b.example", 2}, {"c.example", 3}, {"x.y.z.test", 4}},
                    {{"a.example", 1}, {"b.example", 2}, {"c.example", 3}, {"d.example", {}}, {"x.y.z.test", 4}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(DomainTrie, InsertRefusesBadPatternsWithTheirReasons) {
  struct Case {
    std::string pattern, text;
  };
  const Case cases[] = {
      {"", "invalid domain \"\": domain is empty"},
      {"example.com.", "invalid domain \"example.com.\": trailing dot is not allowed"},
      {" example.com", "invalid domain \" example.com\": leading whitespace is not allowed"},
      {"example.com\t", "invalid domain \"example.com\\t\": trailing whitespace is not allowed"},
      {"\u00a0example.com", "invalid domain \"\\u00a0example.com\": leading whitespace is not allowed"},
      {"example.com\u3000", "invalid domain \"example.com\\u3000\": trailing whitespace is not allowed"},
      {"a..com", "invalid domain \"a..com\": label 2 is empty"},
      {"..com", "invalid domain \"..com\": label 2 is empty"},
      {"a.+.com", "invalid domain \"a.+.com\": \"+\" wildcard is only allowed in the first label"},
      {"+", "invalid domain \"+\": \"+\" wildcard must be followed by another label"},
      {"a+.com", "invalid domain \"a+.com\": \"+\" wildcard must occupy the entire label 1"},
      {"x.b+.com", "invalid domain \"x.b+.com\": \"+\" wildcard must occupy the entire label 2"},
      {"a*.com", "invalid domain \"a*.com\": \"*\" wildcard must occupy the entire label 1"},
      {"x.**.com", "invalid domain \"x.**.com\": \"*\" wildcard must occupy the entire label 2"},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    Error e = t.Insert(c.pattern, 1);
    ASSERT_TRUE(e) << c.pattern;
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(e.Is(ErrInvalidDomain)) << c.pattern;
    EXPECT_EQ(t.NodeCount(), 1u) << "a refused pattern changes nothing: " << c.pattern;
  }
}

TEST(ValidAndSplitDomain, SplitsLowerCasedInWrittenOrder) {
  struct Case {
    std::string in;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"WWW.Example.COM", {"www", "example", "com"}},
      {".example.com", {"", "example", "com"}},
      {"+.example", {"+", "example"}},
      {"*", {"*"}},
      {"localhost", {"localhost"}},
      {"a b_c.example", {"a b_c", "example"}},  // only structure is checked
      {"ÉCOLE.fr", {"école", "fr"}},
      {std::string("\xff") + "x.com", {"\xef\xbf\xbdx", "com"}},  // an invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    auto r = ValidAndSplitDomain(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.labels) << c.in;
  }
}

// Lookups cut names in place; they must agree with validation on every
// name, on the in-place path and past it (long or not ASCII).
TEST(LookupLabels, AgreesWithValidAndSplitDomain) {
  std::string many;  // 128 one-letter labels: 255 bytes
  for (int i = 0; i < 128; ++i) many += i ? ".a" : "a";
  const std::string names[] = {
      "WWW.Example.COM",
      ".example.com",
      "+.example",
      "*",
      "a.*.b",
      "a b_c.example",
      "ÉCOLE.fr",
      std::string("\xff") + "x.com",
      "",
      ".",
      "a..b",
      "a.",
      " a",
      "a\t",
      "x.+",
      "+",
      "a+.b",
      "**.b",
      many,
      many + "a",
      "." + many.substr(1),
      std::string(254, '.') + "a",
      std::string(300, 'b') + ".COM",
  };
  LookupLabels lookup;
  for (const auto& n : names) {
    auto want = ValidAndSplitDomain(n);
    ASSERT_EQ(lookup.Split(n), static_cast<bool>(want)) << n;
    if (!want) continue;
    std::vector<std::string> got(lookup.Labels().begin(), lookup.Labels().end());
    EXPECT_EQ(got, *want) << n;
  }
}

TEST(DomainTrie, OptimizeKeepsEveryNodeAndFoldsSingleEntryMaps) {
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert("a.example", 1));
  ASSERT_FALSE(t.Insert("b.example", 2));
  // root -> example -> {a, b}: four nodes; overwriting adds none.
  EXPECT_EQ(t.NodeCount(), 4u);
  ASSERT_FALSE(t.Insert("b.example", 3));
  t.Optimize();
  EXPECT_EQ(t.NodeCount(), 4u);
  EXPECT_EQ(Find(t, "b.example"), 3);
  EXPECT_EQ(Find(t, "a.example"), 1);
}

}  // namespace
}  // namespace veltrane::trie
