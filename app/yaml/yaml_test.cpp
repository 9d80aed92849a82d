#include "app/yaml/value.h"
#include "tests/support/source_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace tamrix::yaml {
namespace {

std::string SourceRoot() {
  std::string here = testsupport::SourcePath(__FILE__);
  return here.substr(0, here.rfind("/app/yaml/"));
}

Value Parsed(std::string_view text) {
  auto v = ParseYamlValue(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error());
  return v.ok() ? *v : Value();
}

std::string Emitted(const Value& v) {
  auto t = EmitYamlText(v);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : "";
}

std::vector<std::string> Keys(const Mapping& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.Text() ? *k.Text() : "?");
  return keys;
}

// The table the engine's reader is checked against as well.
TEST(YamlTyping, PlainScalarsAsTheEngineTypesThem) {
  std::ifstream in(SourceRoot() + "/tests/vectors/yaml_plain_scalars.txt");
  ASSERT_TRUE(in) << "tests/vectors/yaml_plain_scalars.txt";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    ASSERT_GE(cols.size(), 2u) << line;
    const std::string& kind = cols[0];
    const std::string& text = cols[1];
    Value doc = Parsed("k: " + text + "\n");
    const Value* v = doc.Find("k");
    ASSERT_NE(v, nullptr) << line;
    SCOPED_TRACE(line);
    if (kind == "null") {
      EXPECT_TRUE(v->IsNull());
    } else if (kind == "bool") {
      ASSERT_EQ(v->kind(), Kind::Bool);
      EXPECT_EQ(v->AsBool(), cols.at(2) == "true");
    } else if (kind == "int") {
      ASSERT_TRUE(v->kind() == Kind::Uint || v->kind() == Kind::Int);
      std::string got = v->kind() == Kind::Uint ? std::to_string(v->AsUint()) : std::to_string(v->AsInt());
      EXPECT_EQ(got, cols.at(2));
      EXPECT_EQ(v->kind() == Kind::Int, cols.at(2)[0] == '-');
    } else if (kind == "float") {
      ASSERT_EQ(v->kind(), Kind::Float);
      double want = std::strtod(cols.at(2).c_str(), nullptr);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(v->AsFloat()));
      } else {
        EXPECT_EQ(v->AsFloat(), want);
      }
    } else {
      ASSERT_EQ(kind, "text");
      ASSERT_TRUE(v->IsText());
      EXPECT_EQ(v->AsText(), text);
    }
    // The same characters as a text value must come back as text, whatever
    // the plain form would mean.
    Mapping m;
    m.Insert("k", Value(text));
    m.InsertKey(Value(text), Value("as key"));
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
  m.Insert("a", Value("x"));
  m.Insert("e", Value(5));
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
  GetOrInitMapping(m, "map").Insert("z", Value(true));
  EXPECT_EQ(*m.Find("map"), Parsed("{x: 1, z: true}"));
  EXPECT_TRUE(GetOrInitMapping(m, "list").empty());
  EXPECT_TRUE(GetOrInitMapping(m, "tagged").empty());
  EXPECT_TRUE(GetOrInitMapping(m, "text").empty());
  GetOrInitMapping(m, "new").Insert("k", Value("v"));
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
  EXPECT_TRUE(doc.Find("tl")->Untagged().IsList());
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
    auto r = ParseYamlValue(c.text, tight);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.text << " gave " << r.error();
  }
}

TEST(YamlWriter, BlockStyleInKeyOrderAndQuotedWhereNeeded) {
  Mapping proxy;
  proxy.Insert("name", Value("a: b"));
  proxy.Insert("port", Value(443));
  proxy.Insert("password", Value("true"));
  proxy.Insert("udp", Value(true));
  proxy.Insert("ratio", Value(1.0));
  proxy.Insert("empty", Value(""));
  proxy.Insert("ctl", Value("line\nbreak\t"));
  proxy.Insert("neg", Value(-5));
  Mapping root;
  root.Insert("z-first", Value(nullptr));
  root.Insert("proxies", Value(List{Value(proxy)}));
  root.Insert("---", Value("..."));
  Value tree{root};
  std::string text = Emitted(tree);
  EXPECT_EQ(text.rfind("z-first: ~\nproxies:\n  - name: \"a: b\"\n    port: 443\n    password: \"true\"\n", 0), 0u)
      << text;
  EXPECT_EQ(Parsed(text), tree) << text;
}

}  // namespace
}  // namespace tamrix::yaml

namespace tamrix::yaml {
namespace {

TEST(ParseOptionsForViews, RepeatedKeysAndEmptyNodes) {
  ParseOptions o;
  o.keep_repeated_keys = true;
  o.mark_empty_nodes = true;
  auto v = ParseYamlValue("a: 1\nb:\nc: ~\nd: null\na: 2\ne: ''\n", o);
  ASSERT_TRUE(v.ok()) << v.error();
  const Mapping& m = v->AsMapping();
  std::vector<std::string> keys;
  for (const auto& [k, _] : m) keys.push_back(k.AsText());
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
  auto marker = ParseYamlValue("---\n", o);
  ASSERT_TRUE(marker.ok());
  EXPECT_TRUE(marker->IsTagged());
  // Without the options nothing changes.
  EXPECT_FALSE(ParseYamlValue("a: 1\na: 2\n").ok());
  EXPECT_TRUE(ParseYamlValue("b:\n")->AsMapping().Find("b")->IsNull());
}

}  // namespace
}  // namespace tamrix::yaml
