#include "core/adapter/provider/override/value.h"

#include "core/adapter/provider/override/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::adapter::provider::override {
namespace {

using testutil::Same;
using testutil::Show;
using testutil::Y;

struct BinCase {
  std::string op, left, right;
  std::string want;  // YAML flow form of the result
  std::string err;   // or the error text
};

void RunBinary(const std::vector<BinCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + " " + c.op + " " + c.right);
    auto r = evaluateOverrideBinary(c.op, Y(c.left), Y(c.right));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << Show(*r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(Same(*r, Y(c.want)));
  }
}

TEST(Operators, Add) {
  RunBinary({
      {"+", "~", "5", "5", ""},
      {"+", "~", "~", "~", ""},
      {"+", "5", "~", "", "operator + cannot be used with !!int and !!null"},
      {"+", "ab", "~", "ab", ""},
      {"+", "{a: 1}", "~", "", "cannot add mapping and !!null"},
      {"+", "{a: 1}", "[1]", "", "cannot add mapping and !!seq"},
      {"+", "[1]", "~", "[1]", ""},
      {"+", "[1]", "[2, 3]", "[1, 2, 3]", ""},
      {"+", "[1]", "{a: 2}", "[1, {a: 2}]", ""},
      {"+", "port", "443", "port443", ""},
      {"+", "1.5", "x", "1.5x", ""},
      {"+", "true", "x", "truex", ""},
      {"+", "a", "1.0", "a1", ""},
      {"+", "a", "1000000.0", "a1e+06", ""},
      {"+", "a", "[1]", "", "cannot add string and !!seq"},
      {"+", "a", "{}", "", "cannot add string and !!map"},
      {"+", "2", "3", "5", ""},
      {"+", "2", "3.0", "5.0", ""},
      {"+", "true", "true", "", "operator + cannot be used with !!bool and !!bool"},
      // A right entry replaces the left one whole.
      {"+", "{a: {b: 1}}", "{a: {c: 2}}", "{a: {c: 2}}", ""},
  });
}

TEST(Operators, SubtractMultiplyDivideModulo) {
  RunBinary({
      {"-", "~", "5", "5", ""},
      {"-", "[1, 2, 2, 3]", "[2]", "[1, 3]", ""},
      {"-", "[1, 1.0]", "[1]", "[1.0]", ""},
      {"-", "[1]", "1", "", "!!int cannot be subtracted from !!seq"},
      {"-", "5", "7", "-2", ""},
      {"-", "a", "1", "", "operator - cannot be used with !!str and !!int"},
      {"*", "ab", "3", "ababab", ""},
      {"*", "3", "ab", "ababab", ""},
      {"*", "ab", "0", "''", ""},
      {"*", "ab", "-1", "", "string multiplier must be a non-negative integer"},
      {"*", "ab", "2.0", "", "string multiplier must be a non-negative integer"},
      {"*", "ab", "'2'", "", "string multiplier must be a non-negative integer"},
      {"*", "ab", "10000001", "", "string multiplier cannot exceed 10 million"},
      {"*", "[1, 2]", "[3]", "[3]", ""},
      {"*", "{a: {b: 1, c: 2}}", "{a: {b: 5}}", "{a: {b: 5, c: 2}}", ""},
      {"*", "{a: [1]}", "{a: [2]}", "{a: [2]}", ""},
      {"*", "{a: 1}", "{a: null}", "{a: null}", ""},
      {"*", "{a: 1}", "2", "", "cannot multiply mapping and !!int"},
      {"*", "5", "~", "5", ""},
      {"*", "~", "[1]", "[1]", ""},
      {"*", "3", "4", "12", ""},
      {"*", "1.5", "2", "3.0", ""},
      {"/", "7", "2", "3.5", ""},
      {"/", "6", "3", "2.0", ""},
      {"/", "1", "0", ".inf", ""},
      {"/", "-1", "0", "-.inf", ""},
      {"/", "a,b,c", "','", "[a, b, c]", ""},
      {"/", "a,b,", "','", "[a, b, '']", ""},
      {"/", "''", "','", "[]", ""},
      {"/", "abc", "''", "[a, b, c]", ""},
      {"/", "h\u00e9!", "''", "[h, \u00e9, '!']", ""},
      {"/", "ab", "1", "", "operator / cannot be used with !!str and !!int"},
      {"%", "7", "2", "1", ""},
      {"%", "-7", "2", "-1", ""},
      {"%", "7", "-1", "0", ""},
      {"%", "7", "0", "", "cannot modulo by zero"},
      {"%", "7.5", "2", "1.5", ""},
      {"%", "-7.5", "2", "-1.5", ""},
      {"%", "a", "2", "", "operator % cannot be used with !!str and !!int"},
  });
}

TEST(Operators, CompareAndEquality) {
  RunBinary({
      {"<=", "~", "~", "true", ""},
      {">=", "~", "~", "true", ""},
      {"<", "~", "~", "false", ""},
      {"<", "~", "1", "false", ""},
      {">", "1", "~", "false", ""},
      {"<", "1", "a", "", "cannot compare number and !!str"},
      {"<", "a", "1", "", "cannot compare !!str and !!int"},
      {"<", "true", "false", "", "cannot compare !!bool and !!bool"},
      {"<", "[1]", "1", "", "cannot compare !!seq and !!int"},
      {">", "{}", "~", "", "cannot compare !!map and !!null"},
      {"<", "a", "b", "true", ""},
      {"<", "1", "1.5", "true", ""},
      {">=", "2", "2.0", "true", ""},
      {"<", "b", "ab", "false", ""},
      {"==", "'1'", "1", "true", ""},
      {"==", "1", "1.0", "false", ""},
      {"==", "[1]", "[1]", "false", ""},
      {"!=", "{}", "{}", "true", ""},
      {"==", "~", "~", "true", ""},
      {"==", "~", "1", "false", ""},
      {"==", "'null'", "~", "false", ""},
      {"==", "'true'", "true", "true", ""},
      {"==", "'1.0'", "1.0", "false", ""},
      {"==", "'1'", "1.0", "true", ""},
      {"==", "1", "true", "false", ""},
      {"and", "1", "0", "true", ""},
      {"and", "1", "false", "false", ""},
      {"or", "~", "false", "false", ""},
      {"or", "~", "''", "true", ""},
  });
}

TEST(Operators, UnknownOperators) {
  auto r = evaluateOverrideBinary("^", Value(1), Value(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unsupported operator \"^\"");
  auto n = evaluateOverrideNumbers("<", Value(1), Value(2));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "unsupported numeric operator \"<\"");
  n = evaluateOverrideNumbers("+", Value(1), Value("x"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "operator + cannot be used with !!int and !!str");
}

// Integers take the float route of the language, but the conversion
// saturates and the arithmetic wraps: no undefined behaviour whatever the
// operands (the sanitizer build checks this).
TEST(Operators, IntegerEdgesAreDefined) {
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string op;
    Value l, r;
    int64_t want;
  } cases[] = {
      {"+", Value(max), Value(1), min},  // max reads as 2^63, saturated to max
      {"-", Value(min), Value(1), max},
      {"*", Value(int64_t{3037000500}), Value(int64_t{3037000500}), static_cast<int64_t>(9223372037000250000ull)},
      {"*", Value(min), Value(-1), min},
      {"+", Value(uint64_t{18446744073709551615ull}), Value(0), max},
      {"-", Value(0), Value(uint64_t{18446744073709551615ull}), min + 1},
      {"%", Value(min), Value(-1), 0},
      {"%", Value(min), Value(int64_t{7}), -1},
      {"%", Value(uint64_t{18446744073709551615ull}), Value(10), 7},
  };
  for (const auto& c : cases) {
    auto r = evaluateOverrideBinary(c.op, c.l, c.r);
    ASSERT_TRUE(r.ok()) << c.op << ": " << r.error().Message();
    ASSERT_EQ(r->kind(), yaml::Kind::kInt) << c.op;
    EXPECT_EQ(r->AsInt(), c.want) << Show(c.l) << " " << c.op << " " << Show(c.r);
  }
  EXPECT_EQ(SaturatingInt64(1e300), max);
  EXPECT_EQ(SaturatingInt64(-1e300), min);
  EXPECT_EQ(SaturatingInt64(std::nan("")), 0);
  EXPECT_EQ(SaturatingInt64(-2.9), -2);
}

// Repetition is bounded by the length of its result too: the repeated
// text comes from remote records.
TEST(Operators, RepeatedStringsAreCapped) {
  auto ok = evaluateOverrideBinary("*", Value("a"), Value(10'000'000));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->AsString().size(), 10'000'000u);
  auto big = evaluateOverrideBinary("*", Value("ab"), Value(10'000'000));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "string multiplier result cannot exceed 16777216 bytes");
  auto edge = evaluateOverrideBinary("*", Value(std::string(1 << 20, 'x')), Value(16));
  EXPECT_TRUE(edge.ok());
  auto over = evaluateOverrideBinary("*", Value(std::string((1 << 20) + 1, 'x')), Value(16));
  EXPECT_FALSE(over.ok());
}

TEST(Values, TypeNamesAndTruthiness) {
  struct Case {
    std::string flow, type;
    bool truthy;
  } cases[] = {
      {"~", "!!null", false}, {"false", "!!bool", false}, {"true", "!!bool", true}, {"0", "!!int", true},
      {"0.0", "!!float", true}, {"''", "!!str", true},    {"[]", "!!seq", true},    {"{}", "!!map", true},
      {"18446744073709551615", "!!int", true},
  };
  for (const auto& c : cases) {
    Value v = Y(c.flow);
    EXPECT_EQ(overrideType(v), c.type) << c.flow;
    EXPECT_EQ(overrideTruthy(v), c.truthy) << c.flow;
  }
  EXPECT_EQ(overrideType(OptValue()), "!!nomatch");
  overrideNumeric n = overrideNumber(Value(2.0));
  EXPECT_FALSE(n.is_int);
  EXPECT_TRUE(n.is_number);
  EXPECT_FALSE(overrideNumber(Value("1")).is_number);
}

TEST(Values, FloatText) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {100.0, "100"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(overrideFloatText(c.d), c.want) << c.d;
}

TEST(Values, YAMLTextSortsKeys) {
  EXPECT_EQ(overrideYAMLText(Y("{b: 1, a: [x, 2]}")), "a:\n  - x\n  - 2\nb: 1\n");
  EXPECT_EQ(overrideYAMLText(Value()), "null\n");
  EXPECT_EQ(overrideYAMLText(Y("{a: 1}")), "a: 1\n");
}

TEST(Values, StrictEqualityAndContainment) {
  struct Case {
    std::string a, b;
    bool equal, contains;
  } cases[] = {
      {"1", "1", true, false},
      {"1", "1.0", false, false},
      {"[1, [2]]", "[1, [2]]", true, true},
      {"[1, 2]", "[2, 1]", false, true},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", true, true},
      {"{name: hk-01, port: 1}", "{name: hk}", false, true},
      {"{a: {b: [1, 2]}}", "{a: {b: [2]}}", false, true},
      {"{a: 1}", "{a: 1.0}", false, false},
      {"[1, 2]", "[]", false, true},
      {"[ab, cd]", "b", false, true},
      {"abc", "''", false, true},
      {"abc", "x", false, false},
      {"~", "~", true, false},
      {"5", "5", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overrideEqual(Y(c.a), Y(c.b)), c.equal) << c.a << " == " << c.b;
    EXPECT_EQ(overrideContains(Y(c.a), Y(c.b)), c.contains) << c.a << " contains " << c.b;
  }
}

TEST(Values, UniqueKeysFlattenMergeSortOrder) {
  EXPECT_EQ(overrideUniqueKey(Value("1")), overrideUniqueKey(Value(1)));
  EXPECT_EQ(overrideUniqueKey(Value(1)), overrideUniqueKey(Value(1.0)));
  EXPECT_EQ(overrideUniqueKey(Value("true")), overrideUniqueKey(Value(true)));
  EXPECT_EQ(overrideUniqueKey(Value("null")), overrideUniqueKey(Value()));
  EXPECT_NE(overrideUniqueKey(Y("[1]")), overrideUniqueKey(Value(1)));

  EXPECT_TRUE(Same(flattenOverrideArray(Y("[1, [2, [3]]]").AsSequence(), 1), Y("[1, 2, [3]]")));
  EXPECT_TRUE(Same(flattenOverrideArray(Y("[1, [2, [3]]]").AsSequence(), -1), Y("[1, 2, 3]")));
  EXPECT_TRUE(Same(flattenOverrideArray(Y("[1, [2, [3]]]").AsSequence(), 0), Y("[1, [2, [3]]]")));

  EXPECT_TRUE(Same(mergeOverrideMaps(Y("{a: {b: 1}, c: [1]}").AsMapping(), Y("{a: {d: 2}, c: [2]}").AsMapping()),
                   Y("{a: {b: 1, d: 2}, c: [2]}")));

  struct Order {
    std::string l, r;
    int want;
  } order[] = {
      {"~", "false", -1}, {"false", "true", -1}, {"true", "0", -1}, {"2", "a", -1},
      {"a", "[1]", -1},   {"1.5", "1", 1},       {"b", "a", 1},     {"~", "~", 0},
  };
  for (const auto& o : order) {
    auto c = compareOverrideSortValues(Y(o.l), Y(o.r));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, o.want) << o.l << " vs " << o.r;
  }
  auto bad = compareOverrideSortValues(Y("[1]"), Y("{}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "sort only supports scalar array values in override-expr");
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
