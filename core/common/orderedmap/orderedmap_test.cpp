#include "core/common/orderedmap/orderedmap.h"

#include "core/common/structure/structure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::orderedmap {
namespace {

using Texts = OrderedMap<std::string, yaml::Value>;

std::vector<std::string> Keys(const Texts& m) {
  std::vector<std::string> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

TEST(OrderedMap, SetKeepsTheFirstPlaceAndReturnsTheOldValue) {
  OrderedMap<std::string, int> m;
  EXPECT_FALSE(m.Initialised());
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_FALSE(m.Set("b", 1).has_value());
  EXPECT_FALSE(m.Set("a", 2).has_value());
  EXPECT_EQ(m.Set("b", 3).value_or(-1), 1);
  ASSERT_NE(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("b"), 3);
  EXPECT_EQ(m.Get("c"), nullptr);
  EXPECT_EQ(m.begin()->Key, "b");
  EXPECT_EQ(m.Len(), 2u);
  auto missing = m.At("c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing key: c");

  // A copy has its own index: lookups in it survive the original.
  auto copy = std::make_unique<OrderedMap<std::string, int>>(m);
  OrderedMap<std::string, int> second = *copy;
  copy.reset();
  second.Set("a", 9);
  EXPECT_EQ(*second.Get("a"), 9);
  EXPECT_EQ(*m.Get("a"), 2);
}

TEST(OrderedMap, YamlInTheOrderWritten) {
  auto doc = yaml::Parse("b: 1\na: [x, y]\nc: text\n");
  ASSERT_TRUE(doc);
  Texts m;
  ASSERT_FALSE(m.UnmarshalYAML(*doc));
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  auto back = m.MarshalYAML();
  ASSERT_TRUE(back);
  EXPECT_EQ(yaml::Write(*back), yaml::Write(*doc));

  // Read on top of what is there: a present key keeps its place.
  ASSERT_FALSE(m.UnmarshalYAML(*yaml::Parse("d: 4\nb: 5\n")));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(*m.Get("b"), yaml::Value(5));

  for (const auto& [text, kind] : std::vector<std::pair<std::string, std::string>>{
           {"[a, b]", "sequence"}, {"plain", "string"}, {"~", "null"}}) {
    Texts bad;
    Error err = bad.UnmarshalYAML(*yaml::Parse(text));
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "pipeline must contain YAML mapping, has " + kind);
  }
  // A value the value type cannot hold ends the read, keeping what came before.
  OrderedMap<std::string, std::string> strict;
  Error err = strict.UnmarshalYAML(*yaml::Parse("a: x\nb: [1]\n"));
  EXPECT_TRUE(err);
  EXPECT_EQ(strict.Len(), 1u);

  OrderedMap<int, std::string> numbered;
  ASSERT_FALSE(numbered.UnmarshalYAML(*yaml::Parse("10: a\n2: b\n")));
  EXPECT_EQ(numbered.begin()->Key, 10);
  EXPECT_EQ(yaml::Write(*numbered.MarshalYAML()), yaml::Write(*yaml::Parse("'10': a\n'2': b\n")));

  // Never initialised: null.
  EXPECT_TRUE(Texts().MarshalYAML()->IsNull());
}

TEST(OrderedMap, JsonRead) {
  Texts m;
  ASSERT_FALSE(m.UnmarshalJSON(R"( {"b": 1, "a": {"x": [true, null]}, "b": "last"} )"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*m.Get("b"), yaml::Value("last"));
  EXPECT_EQ(*m.Get("a"), yaml::Value(yaml::Mapping{{"x", yaml::Sequence{true, nullptr}}}));

  Texts empty;
  ASSERT_FALSE(empty.UnmarshalJSON("{}"));
  EXPECT_TRUE(empty.Initialised());
  EXPECT_EQ(*empty.MarshalJSON(), "{}");

  struct Case {
    std::string json;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"[1, 2]", "expect JSON object open with '{'"},
           {"\"text\"", "expect JSON object open with '{'"},
           {R"({"a": 1])", "expect JSON object close with '}'"},
           {R"({"a": 1)", "expect JSON object close with '}'"},
           {R"({1: 2})", "key must be a string, got number\n"},
           {R"({true: 2})", "key must be a string, got boolean\n"},
           {R"({null: 2})", "key must be a string, got null\n"},
           {R"({{: 2})", "key must be a string, got delimiter\n"},
       }) {
    Texts bad;
    Error err = bad.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.message) << c.json;
  }
  Texts broken;
  Error err = broken.UnmarshalJSON(R"({"a": 1, "b": tru})");
  ASSERT_TRUE(err);
  EXPECT_EQ(broken.Len(), 1u);
  EXPECT_TRUE(Texts().UnmarshalJSON(""));
}

struct Server {
  std::string addr;
  std::string proxy;
  static void Describe(structure::Record<Server>& r) {
    r.Field("Addr", &Server::addr, R"(yaml:"addr,omitempty")");
    r.Field("Proxy", &Server::proxy, R"(yaml:"proxy,omitempty")");
  }
};

TEST(OrderedMap, JsonReadDecodesOnTopOfThePresentValue) {
  OrderedMap<std::string, Server> m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"k": {"addr": "1.1.1.1"}, "k": {"proxy": "P"}})"));
  EXPECT_EQ(m.Get("k")->addr, "1.1.1.1");
  EXPECT_EQ(m.Get("k")->proxy, "P");
}

TEST(OrderedMap, JsonWrite) {
  Texts m;
  m.Set("b<", yaml::Value("x&y"));
  m.Set("a", yaml::Value(yaml::Sequence{1, "t"}));
  EXPECT_EQ(*m.MarshalJSON(), "{\"b\\u003c\"\n:\"x\\u0026y\"\n,\"a\"\n:[1,\"t\"]\n}");
  EXPECT_EQ(*Texts().MarshalJSON(), "null");

  // Integer keys travel as their digits in quotes.
  OrderedMap<uint16_t, std::string> ports;
  ASSERT_FALSE(ports.UnmarshalJSON(R"({"53": "dns", "443": "https"})"));
  EXPECT_EQ(*ports.Get(443), "https");
  EXPECT_EQ(*ports.MarshalJSON(), "{\"53\":\"dns\"\n,\"443\":\"https\"\n}");
  EXPECT_TRUE(ports.UnmarshalJSON(R"({"70000": "x"})"));

  // Keys of another type have no JSON form.
  OrderedMap<double, std::string> real;
  Error err = real.UnmarshalJSON(R"({"1.5": "x"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported key type: float64");
  real.Set(1.5, "x");
  auto out = real.MarshalJSON();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "unsupported key type: float64");
}

}  // namespace
}  // namespace veltrane::orderedmap
