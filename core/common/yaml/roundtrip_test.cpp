#include "core/common/yaml/test_util.h"
#include "core/common/yaml/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::yaml {
namespace {

// The tree the application reads and writes back (Mode::kRoundTrip).
ParseOptions RoundTrip() {
  ParseOptions o;
  o.mode = Mode::kRoundTrip;
  return o;
}

Result<Value> ReadBack(std::string_view text, ParseOptions o = RoundTrip()) {
  o.mode = Mode::kRoundTrip;
  return Parse(text, o);
}

Value Parsed(std::string_view text) {
  auto v = ReadBack(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().Message());
  return v.ok() ? *v : Value();
}

std::string Emitted(const Value& v) {
  auto t = TryWrite(v);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
  return t.ok() ? *t : "";
}

std::vector<std::string> Keys(const Mapping& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.IsText() ? std::string(k) : "?");
  return keys;
}

// The table the engine's reading (Mode::kConfig, yaml_test.cpp) is checked
// against as well.
TEST(YamlTyping, PlainScalarsAsTheEngineTypesThem) {
  int cases = 0;
  for (const auto& cols : testutil::PlainScalarRows()) {
    const std::string& kind = cols[0];
    const std::string& text = cols[1];
    std::string line = kind + "\t" + text;
    Value doc = Parsed("k: " + text + "\n");
    const Value* v = doc.Find("k");
    ASSERT_NE(v, nullptr) << line;
    SCOPED_TRACE(line);
    if (kind == "null") {
      EXPECT_TRUE(v->IsNull());
    } else if (kind == "bool") {
      ASSERT_EQ(v->kind(), Kind::kBool);
      EXPECT_EQ(v->AsBool(), cols.at(2) == "true");
    } else if (kind == "int") {
      ASSERT_TRUE(v->kind() == Kind::kUint || v->kind() == Kind::kInt);
      std::string got = v->kind() == Kind::kUint ? std::to_string(v->AsUint()) : std::to_string(v->AsInt());
      EXPECT_EQ(got, cols.at(2));
      // One form per integer: uint only beyond int64.
      bool beyond = cols.at(2)[0] != '-' && std::stoull(cols.at(2)) > static_cast<uint64_t>(INT64_MAX);
      EXPECT_EQ(v->kind() == Kind::kUint, beyond);
    } else if (kind == "float") {
      ASSERT_EQ(v->kind(), Kind::kFloat);
      double want = std::strtod(cols.at(2).c_str(), nullptr);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(v->AsFloat()));
      } else {
        EXPECT_EQ(v->AsFloat(), want);
      }
    } else {
      ASSERT_EQ(kind, "text");
      ASSERT_TRUE(v->IsString());
      EXPECT_EQ(v->AsString(), text);
    }
    // The same characters as a text value must come back as text, whatever
    // the plain form would mean.
    Mapping m;
    m.Set("k", Value(text));
    m.SetKey(Key::Of(Value(text)), Value("as key"));
    Value back = Parsed(Emitted(Value(m)));
    EXPECT_EQ(back, Value(m)) << Emitted(Value(m));
    ++cases;
  }
  EXPECT_GT(cases, 40);
}

TEST(YamlTree, MappingKeepsOrderAndRemovalMovesTheLastKey) {
  Value doc = Parsed("b: 1\na: 2\nc: 3\nd: 4\n");
  Mapping& m = doc.AsMapping();
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c", "d"}));
  m.Set("a", Value("x"));
  m.Set("e", Value(5));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  EXPECT_EQ(*m.Find("a"), Value("x"));
  EXPECT_TRUE(m.Remove("b"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"e", "a", "c", "d"}));
  EXPECT_TRUE(m.Remove("d"));
  EXPECT_FALSE(m.Remove("d"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"e", "a", "c"}));
  EXPECT_EQ(Emitted(doc), "e: 5\na: x\nc: 3\n");
}

TEST(YamlTree, GetOrInitMapping) {
  Value doc = Parsed("list: [1, 2]\nmap: {x: 1}\ntagged: !t {y: 2}\ntext: hi\n");
  Mapping& m = doc.AsMapping();
  GetOrInitMapping(m, "map").Set("z", Value(true));
  EXPECT_EQ(*m.Find("map"), Parsed("{x: 1, z: true}"));
  EXPECT_TRUE(GetOrInitMapping(m, "list").empty());
  EXPECT_TRUE(GetOrInitMapping(m, "tagged").empty());
  EXPECT_TRUE(GetOrInitMapping(m, "text").empty());
  GetOrInitMapping(m, "new").Set("k", Value("v"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"list", "map", "tagged", "text", "new"}));
  EXPECT_TRUE(m.Find("list")->IsMapping());
}

TEST(YamlReader, AliasesMergeKeysAndTags) {
  Value doc = Parsed(
      "base: &b {type: socks5, port: 1080}\n"
      "p1: *b\n"
      "p2:\n  <<: *b\n  port: 2080\n  name: two\n"
      "t: !custom 7\n"
      "s: !!str 7\n"
      "i: !!int \"8\"\n"
      "tl: !seqtag [a]\n"
      "q: '7890'\n"
      "n: 7890\n");
  EXPECT_EQ(*doc.Find("p1"), *doc.Find("base"));
  EXPECT_EQ(Keys(doc.Find("p2")->AsMapping()), (std::vector<std::string>{"type", "port", "name"}));
  EXPECT_EQ(*doc.Find("p2")->Find("port"), Value(2080));
  const Value* t = doc.Find("t");
  ASSERT_TRUE(t->IsTagged());
  EXPECT_EQ(t->AsTagged().tag, "!custom");
  EXPECT_EQ(t->Untagged(), Value("7"));
  EXPECT_EQ(*doc.Find("s"), Value("7"));
  EXPECT_EQ(*doc.Find("i"), Value(8));
  ASSERT_TRUE(doc.Find("tl")->IsTagged());
  EXPECT_TRUE(doc.Find("tl")->Untagged().IsSequence());
  EXPECT_EQ(*doc.Find("q"), Value("7890"));
  EXPECT_EQ(*doc.Find("n"), Value(7890));
  // Written out and read again, the tree is the same, tags included.
  std::string text = Emitted(doc);
  EXPECT_EQ(Parsed(text), doc) << text;
  EXPECT_NE(text.find("q: \"7890\""), std::string::npos) << text;
  EXPECT_NE(text.find("!custom"), std::string::npos) << text;
}

TEST(YamlReader, EmptyTextsAreNull) {
  for (const char* text : {"", "  \n", "# only a comment\n"}) EXPECT_TRUE(Parsed(text).IsNull()) << text;
}

TEST(YamlReader, Errors) {
  ParseOptions tight;
  tight.max_alias_nodes = 100;
  tight.max_depth = 8;
  struct Case {
    std::string text;
    std::string want;  // part of the error
  } cases[] = {
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"a: 1\n...\n---\n", "more than one document"},
      {"a: \"\xff\"\n", "not valid UTF-8"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3, column 1: mapping key \"a\" already defined at line 1, column 1"},
      {"1: a\n0x1: b\n", "already defined"},
      {"[a]: 1\n", "mapping keys must be scalars"},
      {"a: [1, 2\n", "yaml: line"},
      {"a: *nope\n", "yaml: line 1"},
      {"a: !!int abc\n", "scalar does not read as !!int"},
      {"a: &x [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x]\n", "beyond the limit of 100 nodes"},
      {"a: [[[[[[[[[1]]]]]]]]]\n", "nesting deeper than the limit of 8 levels"},
      {"a: &x [[[[[1]]]]]\nb: [[[*x]]]\n", "nesting deeper than the limit of 8 levels"},
      {"m: &m {a: 1}\nn: {<<: [*m, 5]}\n", "map merge requires a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ReadBack(c.text, tight);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.text << " gave " << r.error().Message();
  }
}

TEST(YamlWriter, BlockStyleInKeyOrderAndQuotedWhereNeeded) {
  Mapping proxy;
  proxy.Set("name", Value("a: b"));
  proxy.Set("port", Value(443));
  proxy.Set("password", Value("true"));
  proxy.Set("udp", Value(true));
  proxy.Set("ratio", Value(1.0));
  proxy.Set("empty", Value(""));
  proxy.Set("ctl", Value("line\nbreak\t"));
  proxy.Set("neg", Value(-5));
  Mapping root;
  root.Set("z-first", Value(nullptr));
  root.Set("proxies", Value(Sequence{Value(proxy)}));
  root.Set("---", Value("..."));
  Value tree{root};
  std::string text = Emitted(tree);
  EXPECT_EQ(text.rfind("z-first: ~\nproxies:\n  - name: \"a: b\"\n    port: 443\n    password: \"true\"\n", 0), 0u)
      << text;
  EXPECT_EQ(Parsed(text), tree) << text;
}

TEST(ParseOptionsForViews, RepeatedKeysAndEmptyNodes) {
  ParseOptions o = RoundTrip();
  o.keep_repeated_keys = true;
  o.mark_empty_nodes = true;
  auto v = Parse("a: 1\nb:\nc: ~\nd: null\na: 2\ne: ''\n", o);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Mapping& m = v->AsMapping();
  std::vector<std::string> keys;
  for (const auto& [k, _] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "a", "e"}));
  auto at = [&](size_t i) -> const Value& { return (m.begin() + static_cast<std::ptrdiff_t>(i))->second; };
  EXPECT_EQ(at(0), Value(uint64_t{1}));
  EXPECT_EQ(at(4), Value(uint64_t{2}));
  ASSERT_TRUE(at(1).IsTagged());
  EXPECT_EQ(at(1).AsTagged().tag, kEmptyNodeTag);
  EXPECT_TRUE(at(2).IsNull());
  EXPECT_TRUE(at(3).IsNull());
  EXPECT_EQ(at(5), Value(""));
  // The document marker alone is one empty node.
  auto marker = Parse("---\n", o);
  ASSERT_TRUE(marker.ok());
  EXPECT_TRUE(marker->IsTagged());
  // Without the options nothing changes.
  EXPECT_FALSE(ReadBack("a: 1\na: 2\n").ok());
  EXPECT_TRUE(ReadBack("b:\n")->AsMapping().Find("b")->IsNull());
}

}  // namespace
}  // namespace veltrane::yaml
