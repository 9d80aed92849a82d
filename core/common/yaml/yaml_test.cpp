#include "core/common/yaml/test_util.h"
#include "core/common/yaml/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace veltrane::yaml {
namespace {

// The value under key "v" of a one-line document "v: <text>".
Value ReadV(const std::string& text) {
  auto r = Parse("v: " + text + "\n");
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  if (!r.ok()) return Value();
  const Value* v = r->Find("v");
  EXPECT_NE(v, nullptr) << text;
  return v ? *v : Value();
}

std::string ParseError(const std::string& text, const ParseOptions& opts = {}) {
  auto r = Parse(text, opts);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().Message();
}

// The table the application's reading (Mode::kRoundTrip, roundtrip_test.cpp)
// is checked against as well: a value it writes back must mean to the engine
// what it meant when read.
TEST(CoreSchema, SharedPlainScalarVectors) {
  int cases = 0;
  for (const auto& cols : testutil::PlainScalarRows()) {
    SCOPED_TRACE(cols[0] + "\t" + cols[1]);
    Value v = ReadV(cols[1]);
    const std::string& kind = cols[0];
    if (kind == "null") {
      EXPECT_TRUE(v.IsNull());
    } else if (kind == "bool") {
      ASSERT_EQ(v.kind(), Kind::kBool);
      EXPECT_EQ(v.AsBool(), cols.at(2) == "true");
    } else if (kind == "int") {
      ASSERT_TRUE(v.kind() == Kind::kInt || v.kind() == Kind::kUint);
      EXPECT_EQ(v.kind() == Kind::kInt ? std::to_string(v.AsInt()) : std::to_string(v.AsUint()), cols.at(2));
    } else if (kind == "float") {
      ASSERT_EQ(v.kind(), Kind::kFloat);
      double want = std::strtod(cols.at(2).c_str(), nullptr);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(v.AsFloat()));
      } else {
        EXPECT_EQ(v.AsFloat(), want);
      }
    } else {
      ASSERT_EQ(kind, "text");
      ASSERT_EQ(v.kind(), Kind::kString);
      EXPECT_EQ(v.AsString(), cols[1]);
    }
    ++cases;
  }
  EXPECT_GT(cases, 40);
}

TEST(CoreSchema, TypesPlainScalarsByForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      {"true", Value(true)},
      {"True", Value(true)},
      {"TRUE", Value(true)},
      {"false", Value(false)},
      {"FALSE", Value(false)},
      // YAML 1.1 booleans are texts in the core schema.
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"tRUE", Value("tRUE")},
      {"0", Value(0)},
      {"-12", Value(-12)},
      {"+12", Value(12)},
      {"007", Value(7)},  // decimal, not octal
      {"0o17", Value(15)},
      {"0x1F", Value(31)},
      {"0xff", Value(255)},
      {"0X1F", Value("0X1F")},
      {"0b101", Value("0b101")},
      {"1_000", Value("1_000")},
      {"-0x10", Value("-0x10")},
      {"0o8", Value("0o8")},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Value(uint64_t{9223372036854775808u})},
      {"0xffffffffffffffff", Value(std::numeric_limits<uint64_t>::max())},
      {"0x10000000000000000", Value("0x10000000000000000")},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {".5", Value(0.5)},
      {"1.", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"-1.5E-3", Value(-0.0015)},
      {"1e999", Value(inf)},
      {".inf", Value(inf)},
      {"+.Inf", Value(inf)},
      {"-.INF", Value(-inf)},
      {".", Value(".")},
      {"1e", Value("1e")},
      {"1.5.1", Value("1.5.1")},
      {"'123'", Value("123")},
      {"\"true\"", Value("true")},
      {"'~'", Value("~")},
      {"''", Value("")},
      {"! 12", Value("12")},
      {"!!str 12", Value("12")},
      {"!!str", Value("")},
      {"!!int \"12\"", Value(12)},
      {"!!int 0x1F", Value(31)},
      {"!!float 1", Value(1.0)},
      {"!!float '2.5'", Value(2.5)},
      {"!!bool 'true'", Value(true)},
      {"!!null ''", Value()},
      {"!local 12", Value("12")},
      {"!!binary aGk=", Value("aGk=")},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadV(c.text), c.want) << c.text;

  Value nan = ReadV(".NaN");
  ASSERT_EQ(nan.kind(), Kind::kFloat);
  EXPECT_TRUE(std::isnan(nan.AsFloat()));
}

TEST(CoreSchema, RefusesTagsThatDoNotFit) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"v: !!int abc", "yaml: line 1, column 4: cannot read \"abc\" as !!int"},
      {"v: !!bool yes", "yaml: line 1, column 4: cannot read \"yes\" as !!bool"},
      {"a: 1\nv: !!float x1", "yaml: line 2, column 4: cannot read \"x1\" as !!float"},
      {"v: !!null 0", "yaml: line 1, column 4: cannot read \"0\" as !!null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want);
}

TEST(Tree, KeepsKeyOrderAndShape) {
  auto r = Parse("zeta: 1\nalpha: [a, {b: ~}]\nmid:\n  - 2\n  - x: y\nempty_map: {}\nempty_seq: []\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->IsMapping());
  std::vector<std::string> keys;
  for (const auto& e : r->AsMapping()) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "empty_map", "empty_seq"}));
  Value want = Mapping{
      {"zeta", 1},
      {"alpha", Sequence{"a", Mapping{{"b", Value()}}}},
      {"mid", Sequence{2, Mapping{{"x", "y"}}}},
      {"empty_map", Mapping{}},
      {"empty_seq", Sequence{}},
  };
  EXPECT_EQ(*r, want);
}

TEST(Tree, DocumentsAndKeys) {
  auto empty = Parse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IsNull());

  auto comment = Parse("# nothing here\n");
  ASSERT_TRUE(comment.ok());
  EXPECT_TRUE(comment->IsNull());

  // Only the first document is read.
  auto two = Parse("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, Value(Mapping{{"a", 1}}));

  // Keys are texts as written, whatever a value of that form would be.
  auto keys = Parse("0x10: a\ntrue: b\n~: c\n\"q\": d\n");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, Value(Mapping{{"0x10", "a"}, {"true", "b"}, {"", "c"}, {"q", "d"}}));

  EXPECT_EQ(ParseError("? [1]\n: 2\n"), "yaml: line 1, column 3: mapping keys must be scalars");
  EXPECT_EQ(ParseError("port: 1\nname: x\nport: 2\n"),
            "yaml: line 3, column 1: mapping key \"port\" already defined at line 1, column 1");
}

TEST(Tree, SyntaxErrorsCarryPosition) {
  std::string msg = ParseError("a: 1\nb: [1, 2\nc: 3\n");
  EXPECT_EQ(msg.rfind("yaml: line ", 0), 0u) << msg;
  EXPECT_NE(msg.find(", column "), std::string::npos) << msg;

  EXPECT_EQ(ParseError("a: *nowhere\n"), "yaml: line 1, column 4: the referenced anchor is not defined");
}

TEST(Anchors, AliasesCopyTheNamedNode) {
  auto r = Parse("a: &x {k: [1, 2]}\nb: *x\nc: &s text\n*s : key from alias\nd: *s\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Value node = Mapping{{"k", Sequence{1, 2}}};
  EXPECT_EQ(*r->Find("a"), node);
  EXPECT_EQ(*r->Find("b"), node);
  EXPECT_EQ(*r->Find("text"), Value("key from alias"));
  EXPECT_EQ(*r->Find("d"), Value("text"));

  EXPECT_EQ(ParseError("a: &q [1, *q]\n"), "yaml: line 1, column 11: alias *q is used inside the node it names");
}

TEST(Anchors, MergeKeys) {
  const std::string defs = "p: &p {a: 1, b: 2}\nq: &q {b: 20, c: 30}\n";
  struct Case {
    std::string name, doc;
    Value want;
  } cases[] = {
      {"explicit key wins, merged keys at the merge", "x: {<<: *p, b: 3, d: 4}", Mapping{{"a", 1}, {"b", 3}, {"d", 4}}},
      {"explicit key before the merge", "x: {b: 3, <<: *p}", Mapping{{"b", 3}, {"a", 1}}},
      {"earlier merged mapping wins", "x: {<<: [*q, *p]}", Mapping{{"b", 20}, {"c", 30}, {"a", 1}}},
      {"inline mapping", "x: {<<: {z: 9}, y: 8}", Mapping{{"z", 9}, {"y", 8}}},
      {"block form", "x:\n  <<: *p\n  e: 5", Mapping{{"a", 1}, {"b", 2}, {"e", 5}}},
      {"tagged merge key", "x: {!!merge <<: *p}", Mapping{{"a", 1}, {"b", 2}}},
      {"quoted key is an ordinary key", "x: {\"<<\": *p}", Mapping{{"<<", Mapping{{"a", 1}, {"b", 2}}}}},
      {"merge in merged node", "r: &r {<<: *p, c: 3}\nx: {<<: *r}", Mapping{{"a", 1}, {"b", 2}, {"c", 3}}},
  };
  for (const auto& c : cases) {
    auto r = Parse(defs + c.doc + "\n");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r->Find("x"), c.want) << c.name;
  }

  EXPECT_EQ(ParseError("s: &s [1]\nx: {<<: *s}\n"),
            "yaml: line 2, column 9: map merge requires a mapping or a sequence of mappings as the value");
  EXPECT_EQ(ParseError("x: {<<: 3}\n"),
            "yaml: line 1, column 9: map merge requires a mapping or a sequence of mappings as the value");
}

// Ten aliases of the level below, nine levels deep: 10^9 leaves from 300 bytes.
std::string Laughs(int levels) {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    std::string p = fmt::format("*l{}", i - 1);
    doc += fmt::format("l{0}: &l{0} [{1}", i, p);
    for (int j = 1; j < 10; ++j) doc += fmt::format(", {}", p);
    doc += "]\n";
  }
  return doc;
}

TEST(Budget, AliasExpansionIsBounded) {
  EXPECT_EQ(ParseError(Laughs(9)),
            "yaml: line 6, column 40: anchors and aliases expand beyond the limit of 1000000 nodes");
  ASSERT_TRUE(Parse(Laughs(4)).ok());

  // A node of three (sequence and two scalars) anchored once and aliased
  // twice costs nine.
  const std::string doc = "a: &a [1, 2]\nb: *a\nc: *a\n";
  ParseOptions opts;
  opts.max_alias_nodes = 9;
  EXPECT_TRUE(Parse(doc, opts).ok());
  opts.max_alias_nodes = 8;
  EXPECT_EQ(ParseError(doc, opts), "yaml: line 3, column 4: anchors and aliases expand beyond the limit of 8 nodes");

  // Long texts are charged by size.
  ParseOptions bytes;
  bytes.max_alias_bytes = 1000;
  std::string big = fmt::format("a: &a {}\nb: [*a, *a]\n", std::string(400, 'x'));
  EXPECT_EQ(ParseError(big, bytes),
            "yaml: line 2, column 9: anchors and aliases expand beyond the limit of 1000 bytes of text");
}

TEST(Budget, DepthIsBounded) {
  std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(ParseError(deep), "yaml: line 1, column 257: nesting deeper than the limit of 256 levels");
  std::string ok = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(Parse(ok).ok());

  // An alias counts with the depth of the node it copies.
  ParseOptions opts;
  opts.max_depth = 4;
  EXPECT_TRUE(Parse("a: &a [[1]]\nb: [*a]\n", opts).ok());
  EXPECT_EQ(ParseError("a: &a [[[1]]]\nb: [*a]\n", opts),
            "yaml: line 2, column 5: nesting deeper than the limit of 4 levels");
}

TEST(Writer, RoundTrips) {
  Value v = Mapping{
      {"texts", Sequence{"true", "123", "", "~", "null", "0x1F", "1.5", "a: b", " lead", "trail ", "#x", "multi\nline",
                         "h\xc3\xa9llo", "tab\there", "-", "- x", "-\r", "cr\r", "\x7f", "[x]", "'q'", "\"dq\"",
                         "yes", "--- x", "... y", "---", "...x"}},
      {"<<", "not a merge"},
      {"--- key", "marker-like key"},
      {"123", "numeric key"},
      {"", "empty key"},
      {"numbers", Sequence{0, -7, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 1.0, -0.5,
                           1e300, 5e-324, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}},
      {"flags", Sequence{true, false, Value()}},
      {"nested",
       Mapping{{"empty_seq", Sequence{}}, {"empty_map", Mapping{}}, {"deep", Sequence{Sequence{Mapping{{"k", 1}}}}}}},
  };
  std::string text = Write(v);
  auto back = Parse(text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << text;
  EXPECT_EQ(*back, v) << text;

  // A text at the document's top that reads like a document marker.
  for (const char* top : {"--- second,:--- ---", "... end", "---"}) {
    auto r = Parse(Write(Value(top)));
    ASSERT_TRUE(r.ok()) << top;
    EXPECT_EQ(*r, Value(top)) << Write(Value(top));
  }

  auto nan = Parse(Write(Value(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

}  // namespace
}  // namespace veltrane::yaml
