#include "core/adapter/provider/override/ast.h"
#include "core/adapter/provider/override/expr.h"
#include "core/adapter/provider/override/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider::override {
namespace {

using testutil::ApplyExpr;
using testutil::Eval;
using testutil::Same;
using testutil::Show;
using testutil::Y;

struct StreamCase {
  std::string expr, input;
  std::string want;  // the results as a YAML list
  std::string err;
};

void RunStreams(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " on " + c.input);
    auto r = Eval(c.expr, Y(c.input));
    if (!c.err.empty()) {
      EXPECT_EQ(r.error, c.err);
      continue;
    }
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(Same(Value(r.values), Y(c.want)));
  }
}

TEST(Streams, Operators) {
  RunStreams({
      {".x[] | (. + 10, . + 20)", "{x: [1, 2]}", "[11, 12, 21, 22]", ""},
      {".x[] + .y[]", "{x: [1, 2], y: [10, 20]}", "[11, 21, 12, 22]", ""},
      {".x[] + .y[]", "{x: [], y: [1]}", "[]", ""},
      // The right side runs even when the left has no result.
      {".x[] + (.y | tostring | tonumber)", "{x: [], y: a}", "", "cannot convert \"a\" to number"},
      {".x[] // 0", "{x: [null, false, 3]}", "[0, 0, 3]", ""},
      {".x[] // 0", "{x: []}", "[0]", ""},
      {".x[] // (1, 2)", "{x: [false, 5]}", "[1, 2, 5]", ""},
      {".x[] and .y", "{x: [false, true], y: true}", "[false, true]", ""},
      // The right side is never evaluated when no left result needs it.
      {".x[] and (1 % 0)", "{x: [false]}", "[false]", ""},
      {".x[] or (1 % 0)", "{x: [1, true]}", "[true, true]", ""},
      {".x[] and (1 % 0)", "{x: []}", "[]", ""},
      {".x[] and (1 % 0)", "{x: [true]}", "", "cannot modulo by zero"},
      {".x[] or .y[]", "{x: [true, false], y: [1, null]}", "[true, true, false]", ""},
      {".x[] and .y[]", "{x: [true], y: []}", "[]", ""},
      {"(1, 2) == (1, 2)", "{}", "[true, false, false, true]", ""},
      {".a, .b", "{a: 1, b: 2}", "[1, 2]", ""},
      {"(.a, .b) | . * 10", "{a: 1, b: 2}", "[10, 20]", ""},
      {".[] | (., . + 1)", "{a: 1, b: 10}", "[1, 10, 2, 11]", ""},
      {"(.x[], .y[]) | . + 1", "{x: [1], y: [5]}", "[2, 6]", ""},
      {"[.x[], 5]", "{x: [1, 2]}", "[[1, 2, 5]]", ""},
      {"{\"a\": .x[]}", "{x: [1, 2]}", "[{a: 2}]", ""},
      {"{\"a\": .x[]}", "{x: []}", "[{}]", ""},
      {"{\"a\": 1, \"a\": 2}", "{}", "[{a: 2}]", ""},
      {"1 + \"x\"", "{}", "[1x]", ""},
      {".a - 1", "{a: 5}", "[4]", ""},
  });
}

TEST(Streams, StringInterpolation) {
  RunStreams({
      {"\"v=\\(.x[])\"", "{x: [1, 2]}", "['v=1']", ""},
      {"\"v=\\(.x[])\"", "{x: []}", "['v=']", ""},
      {"\"\\(.x)\"", "{x: [1, 2]}", "[\"- 1\\n- 2\"]", ""},
      {"\"\\(.x)\"", "{x: {b: 1, a: 2}}", "[\"a: 2\\nb: 1\"]", ""},
      {"\"\\(.n)|\\(.t)|\\(.f)|\\(.s)\"", "{t: true, f: 1.5, s: str}", "['null|true|1.5|str']", ""},
      {"\"name: \\(.name)\"", "{name: hk}", "['name: hk']", ""},
      {"\"\\(.a)\\(.b)\"", "{a: 1, b: 2}", "['12']", ""},
      {"\"\\(\\\"q\\\" + .a)\"", "{a: x}", "[qx]", ""},
  });
}

// The deepest texts the parser accepts evaluate without trouble.
TEST(Streams, DeepestNestingEvaluates) {
  std::string arrays, sum = "1", alt = ".x";
  for (int i = 0; i < 199; ++i) arrays += "[";
  arrays += ".n";
  for (int i = 0; i < 199; ++i) arrays += "]";
  for (int i = 0; i < 199; ++i) sum += " + .n";
  for (int i = 0; i < 199; ++i) alt += " // .x";
  auto a = Eval(arrays, Y("{n: 7}"));
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(a.values.size(), 1u);
  const Value* v = &a.values[0];
  for (int i = 0; i < 199; ++i) {
    ASSERT_TRUE(v->IsSequence());
    v = &v->AsSequence()[0];
  }
  EXPECT_TRUE(Same(*v, Value(7)));
  RunStreams({
      {sum, "{n: 2}", "[399]", ""},
      {alt, "{x: false}", "[false]", ""},
  });
}

TEST(Streams, SingleEvaluation) {
  auto one = parseOverrideValueExpr(".x[]");
  ASSERT_TRUE(one.ok());
  auto many = evalOverrideSingle(**one, Y("{x: [1, 2]}"));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Message(), "expression produced 2 results; collect them with [...]");
  auto none = evalOverrideSingle(**one, Y("{x: []}"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto single = evalOverrideSingle(**one, Y("{x: [7]}"));
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(Same(**single, Value(7)));
}

TEST(Streams, UpdateExpressionsLeaveTheirInput) {
  RunStreams({
      {"[.a = 1]", "{}", "[[{a: 1}]]", ""},
      {"(.a = 1) | .a", "{a: 5}", "[1]", ""},
      {"[.a |= . + 1, .a]", "{a: 5}", "[[{a: 6}, 5]]", ""},
      {".a += (.b // 1)", "{a: 1}", "[{a: 2}]", ""},
      {".a = (.x[] | select(. > 5))", "{x: [1], a: 0}", "[{x: [1], a: 0}]", ""},
      {".a[-1] = 1", "{}", "", "update .a[-1]: array index -1 is out of range"},
      {".a |= (.x, .y)", "{a: {x: 1, y: 2}}", "", "update .a: expression produced 2 results; collect them with [...]"},
  });
}

struct ApplyCase {
  std::string expr, record;
  std::string want;  // the record afterwards
  std::string err;
};

void RunApply(const std::vector<ApplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " on " + c.record);
    auto r = ApplyExpr(c.expr, Y(c.record));
    EXPECT_EQ(r.error, c.err);
    if (!c.want.empty()) {
      EXPECT_TRUE(Same(r.record, Y(c.want)));
    }
  }
}

TEST(Statements, Assignment) {
  RunApply({
      {".a += 1", "{}", "{a: 1}", ""},
      {".a -= 1", "{a: 5}", "{a: 4}", ""},
      {".a *= 3", "{a: x}", "{a: xxx}", ""},
      {".a = .b | .b[0] = 9", "{b: [1]}", "{a: [1], b: [9]}", ""},
      {".ports[] |= . + 1", "{ports: [1, 2]}", "{ports: [2, 3]}", ""},
      {".udp = true | .tfo = false", "{udp: false}", "{udp: true, tfo: false}", ""},
      {".name |= \"pre-\" + .", "{name: n}", "{name: pre-n}", ""},
      {".x = (.y[] | select(. > 5))", "{y: [1], x: 0}", "{y: [1], x: 0}", ""},
      {".x += (.y[] | select(. > 5))", "{y: [1], x: 0}", "{y: [1], x: 0}", ""},
      {".y[] |= select(. > 1)", "{y: [1, 2]}", "{y: [1, 2]}", ""},
      {".x = .y[]", "{y: [1, 2]}", "{y: [1, 2]}", "expression produced 2 results; collect them with [...]"},
      {". = {\"a\": 1}", "{b: 2}", "{a: 1}", ""},
      {". |= . + {\"c\": 3}", "{b: 2}", "{b: 2, c: 3}", ""},
      {". = 5", "{b: 2}", "{b: 2}", "root expression must produce a mapping, got !!int"},
      {". |= [.]", "{b: 2}", "{b: 2}", "root expression must produce a mapping, got !!seq"},
      {".a[-1] = 1", "{}", "", "update .a[-1]: array index -1 is out of range"},
      {".a.b = 1", "{a: 5}", "{a: 5}", ""},
      {".a[3] = 1", "{a: [0]}", "{a: [0, null, null, 1]}", ""},
      {".a += \"x\"", "{a: {}}", "", "update .a: cannot add mapping and !!str"},
      // Earlier statements keep their effect when a later one fails.
      {".a = 1 | .b[-1] = 2", "{}", "{a: 1}", "update .b[-1]: array index -1 is out of range"},
  });
}

TEST(Statements, Targets) {
  RunApply({
      {"(select(.type == \"vmess\") | .alterId) = 0", "{type: vmess, alterId: 64}", "{type: vmess, alterId: 0}", ""},
      {"(select(.type == \"vmess\") | .alterId) = 0", "{type: ss}", "{type: ss}", ""},
      {"(.a[] | select(. > 1)) |= . * 10", "{a: [1, 2, 3]}", "{a: [1, 20, 30]}", ""},
      {"(.servers[] | select(.port == 443) | .tls) = true", "{servers: [{port: 443}, {port: 80}]}",
       "{servers: [{port: 443, tls: true}, {port: 80}]}", ""},
      {"(.a[5]) = 1", "{a: []}", "{a: [null, null, null, null, null, 1]}", ""},
      {"(.a[-3]) = 1", "{a: [1]}", "{a: [1]}", ""},
      {"(.[] | select(. == 1)) = 2", "{x: 1, y: 3}", "{x: 2, y: 3}", ""},
      {"(select(.a) | .) = {\"z\": 1}", "{a: true}", "{z: 1}", ""},
      {"(select(.a) | .) = 5", "{a: true}", "{a: true}", "root expression must produce a mapping, got !!int"},
      {"(.a[-1].b) = 1", "{}", "", "update selected path: array index -1 is out of range"},
      {"(.a | select(.x[])) = 1", "{a: {x: [false, null]}}", "{a: {x: [false, null]}}", ""},
      {"(.a | select(.x[])) = 1", "{a: {x: [false, 1]}}", "{a: 1}", ""},
  });
}

TEST(Statements, FilterAndDelete) {
  RunApply({
      {". + {\"x\": 1}", "{a: 1}", "{a: 1, x: 1}", ""},
      {"{\"only\": .a}", "{a: 1, b: 2}", "{only: 1}", ""},
      {"[.]", "{a: 1}", "{a: 1}", "filter expression must produce a mapping, got !!seq"},
      {".a", "{a: 1}", "{a: 1}", "filter expression must produce a mapping, got !!int"},
      {"select(.a == 2)", "{a: 1}", "{a: 1}", "filter expression produced no result; a mapping is required"},
      {"select(.a == 1)", "{a: 1}", "{a: 1}", ""},
      {".[]", "{a: {}, b: {}}", "", "expression produced 2 results; collect them with [...]"},
      {"del(.a, .b[0], .c[])", "{a: 1, b: [1, 2], c: [3], d: 4}", "{b: [2], c: [], d: 4}", ""},
      {"del(.x)", "{}", "{}", ""},
      {"del(.[])", "{a: 1}", "{}", ""},
      {"del(.a) | .b = .a", "{a: 1}", "{b: null}", ""},
  });
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
