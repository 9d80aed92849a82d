#include "core/adapter/provider/override/functions.h"

#include "core/adapter/provider/override/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider::override {
namespace {

using testutil::Eval;
using testutil::Same;
using testutil::Y;

struct FnCase {
  std::string expr, input;
  std::string want;  // the single result in YAML flow form; "" with err
  std::string err;
};

void RunCalls(const std::vector<FnCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " on " + c.input);
    auto r = Eval(c.expr, Y(c.input));
    if (!c.err.empty()) {
      EXPECT_EQ(r.error, c.err);
      continue;
    }
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_TRUE(Same(r.values[0], Y(c.want)));
  }
}

TEST(Functions, ArgumentsAndCounts) {
  RunCalls({
      {"select(.x[])", "{x: [1, 2]}", "", "expression produced 2 results; collect them with [...]"},
      {"length(1)", "a", "", "length expects [0] arguments, got 1"},
      {"test", "a", "", "test expects [1 2] arguments, got 0"},
      {"flatten(1; 2)", "[]", "", "flatten expects [0 1] arguments, got 2"},
      {"sub(\"a\")", "a", "", "sub expects [2] arguments, got 1"},
      // An argument without a result is the no-result marker.
      {"join(.[] | select(false))", "[a]", "", "join argument 1 must be a string"},
      {"has(.[] | select(false))", "[1]", "false", ""},
  });
  // select without a result yields nothing at all.
  auto r = Eval("select(false)", Y("1"));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.values.empty());
}

TEST(Functions, Plain) {
  RunCalls({
      {"all", "[1, true, 0]", "true", ""},
      {"all", "[]", "true", ""},
      {"all", "[1, null]", "false", ""},
      {"any", "[]", "false", ""},
      {"any", "[null, false, 0]", "true", ""},
      {"any", "{}", "", "any only supports arrays, got !!map"},
      {"downcase", "\u00c9T\u00c9 Ab", "\u00e9t\u00e9 ab", ""},
      {"upcase", "stra\u00dfe", "STRA\u00dfE", ""},
      {"downcase", "1", "", "downcase requires string input"},
      {"upcase | downcase", "[1]", "", "upcase requires string input"},
      {"length", "h\u00e9", "3", ""},
      {"length", "1.5", "3", ""},
      {"length", "true", "4", ""},
      {"length", "~", "0", ""},
      {"length", "{a: 1, b: 2}", "2", ""},
      {"length", "[1, 2, 3]", "3", ""},
      {"length", "-12", "3", ""},
      {"keys", "{b: 1, a: 2}", "[a, b]", ""},
      {"keys", "[7, 8]", "[0, 1]", ""},
      {"keys", "x", "", "keys cannot be used with !!str"},
      {"has(-1)", "[1]", "true", ""},
      {"has(1)", "[1]", "false", ""},
      {"has(0.0)", "[1]", "false", ""},
      {"has(-2)", "[1]", "false", ""},
      {"has(\"a\")", "abc", "false", ""},
      {"has(\"a\")", "{a: null}", "true", ""},
      {"has(\"b\")", "{a: 1}", "false", ""},
      {"has(1)", "{a: 1}", "", "has argument 1 must be a string"},
      {"join(\",\")", "[a, 1, true, null, [2]]", "'a,1,true,,'", ""},
      {"join(\",\")", "[]", "''", ""},
      {"join(\",\")", "a", "", "join requires array input"},
      {"join(1)", "[a]", "", "join argument 1 must be a string"},
      {"not", "~", "true", ""},
      {"not", "0", "false", ""},
      {"reverse", "[1, 2, 3]", "[3, 2, 1]", ""},
      {"reverse", "abc", "", "reverse only supports arrays, got !!str"},
      {"split(\",\")", "''", "['']", ""},
      {"split(\",\")", "a,b", "[a, b]", ""},
      {"split(\"\")", "ab", "[a, b]", ""},
      {"split(\",\")", "1", "", "split requires string input"},
      {"split(1)", "a", "", "split argument 1 must be a string"},
      {"tostring", "5", "'5'", ""},
      {"tostring", "~", "'null'", ""},
      {"tostring", "{a: 1}", "'a: 1'", ""},
      {"tostring", "abc", "abc", ""},
      {"tostring", "true", "'true'", ""},
      {"trim", R"("\u3000 \t a b \n\u00a0")", "a b", ""},
      {"trim", "' '", "''", ""},
      {"trim", "[]", "", "trim requires string input"},
      {"type", "~", "'!!null'", ""},
      {"type", "1.5", "'!!float'", ""},
      {"unique", "[1, '1', 1.0, 2]", "[1, 2]", ""},
      {"unique", "[[1], [1], {a: 1}]", "[[1], {a: 1}]", ""},
      {"unique", "x", "", "unique only supports arrays, got !!str"},
      {"sort", "[true, b, 2, null, false, a, 1.5]", "[null, false, true, 1.5, 2, a, b]", ""},
      {"sort", "[{a: 1}, 1]", "[1, {a: 1}]", ""},
      {"sort", "[{a: 1}, {b: 2}]", "", "sort only supports scalar array values in override-expr"},
      {"sort | length", "[3, .nan, 1, 2]", "4", ""},  // NaN ties with every number: no order, no harm
      {"sort", "{}", "", "sort only supports arrays in override-expr, got !!map"},
      {"flatten(1)", "[1, [2, [3]]]", "[1, 2, [3]]", ""},
      {"flatten", "[1, [2, [3]]]", "[1, 2, 3]", ""},
      {"flatten(1.0)", "[]", "", "flatten depth must be a non-negative integer"},
      {"flatten(-1)", "[]", "", "flatten depth must be a non-negative integer"},
      {"flatten(1)", "{}", "", "flatten only supports arrays, got !!map"},
      {"contains({\"name\": \"hk\"})", "{name: hk-01, port: 1}", "true", ""},
      {"contains([2])", "[1, 2]", "true", ""},
      {"contains(5.0)", "5", "false", ""},
      {"contains(5)", "5", "true", ""},
      {"contains(null)", "~", "true", ""},
      {"contains([5])", "5", "", "!!seq cannot check contained in !!int"},
      {"contains(1)", "{a: 1}", "", "!!int cannot check contained in !!map"},
      {"contains(\"a\")", "[a]", "", "!!str cannot check contained in !!seq"},
      {"contains(1)", "abc", "", "contains argument 1 must be a string"},
      {"contains(\"b\")", "abc", "true", ""},
      {"contains(select(false))", "5", "", "!!nomatch cannot check contained in !!int"},
  });
}

TEST(Functions, Tonumber) {
  RunCalls({
      {"tonumber", "'0x1F'", "31", ""},
      {"tonumber", "'0o17'", "15", ""},
      {"tonumber", "'0O17'", "", "cannot convert \"0O17\" to number"},
      {"tonumber", "'42'", "42", ""},
      {"tonumber", "'+42'", "42", ""},
      {"tonumber", "'-0x10'", "", "cannot convert \"-0x10\" to number"},
      {"tonumber", "'0x-10'", "-16", ""},
      {"tonumber", "'017'", "17", ""},
      {"tonumber", "'1.5'", "1.5", ""},
      {"tonumber", "'1e3'", "1000.0", ""},
      {"tonumber", "'0x1p4'", "16.0", ""},
      {"tonumber", "'12345678901234567890'", "12345678901234567890.0", ""},
      {"tonumber", "inf", ".inf", ""},
      {"tonumber", "'-Infinity'", "-.inf", ""},
      {"tonumber", "5", "5", ""},
      {"tonumber", "2.5", "2.5", ""},
      {"tonumber", "0b101", "", "cannot convert \"0b101\" to number"},
      {"tonumber", "abc", "", "cannot convert \"abc\" to number"},
      {"tonumber", "'1_000'", "", "cannot convert \"1_000\" to number"},
      {"tonumber", "'+nan'", "", "cannot convert \"+nan\" to number"},
      {"tonumber", "' 1'", "", "cannot convert \" 1\" to number"},
      {"tonumber", "''", "", "cannot convert \"\" to number"},
      {"tonumber", "true", "", "tonumber requires string or number input"},
  });
  auto nan = Eval("tonumber", Y("NaN"));
  ASSERT_EQ(nan.values.size(), 1u);
  EXPECT_TRUE(std::isnan(nan.values[0].AsFloat()));
}

TEST(Functions, RegularExpressions) {
  RunCalls({
      {"test(\"b\")", "abc", "true", ""},
      {"test(\"^b\")", "abc", "false", ""},
      {"test(\"^b\")", R"("a\nb")", "false", ""},  // ^ is the start of the whole text
      {"test(\"a.b\")", R"("a\nb")", "false", ""},
      {"test(\"(?s)a.b\")", R"("a\nb")", "true", ""},
      {"test(\"x\"; \"gg\")", "x", "true", ""},
      {"test(\"x\"; \"i\")", "x", "", "unsupported test options \"i\""},
      {"test(\"x\"; 1)", "x", "", "test argument 2 must be a string"},
      {"test(\"x\"; \"i\")", "1", "", "unsupported test options \"i\""},  // options are checked first
      {"test(\"x\")", "1", "", "test requires string input"},
      {"test(1)", "x", "", "test argument 1 must be a string"},
      {"test(\"(\")", "x", "", "invalid regular expression: missing ): ("},
      {"sub(\"(a)(b)\"; \"$2$1\")", "xaby", "xbay", ""},
      {"sub(\"(a)\"; \"$1x\")", "a", "''", ""},
      {"sub(\"(a)\"; \"${1}x\")", "a", "ax", ""},
      {"sub(\"(?P<w>o+)\"; \"<$w>\")", "foo boo", "f<oo> b<oo>", ""},
      {"sub(\"(?P<w>o+)\"; \"<${w}>\")", "foo", "f<oo>", ""},
      {"sub(\"o\"; \"$$\")", "foo", "'f$$'", ""},
      {"sub(\"o\"; \"$\")", "foo", "'f$$'", ""},
      {"sub(\"o\"; \"${x\")", "fo", "'f${x'", ""},
      {"sub(\"(a)|b\"; \"[$1]\")", "ab", "'[a][]'", ""},
      {"sub(\"x*\"; \"-\")", "abc", "-a-b-c-", ""},
      {"sub(\"a*\"; \"-\")", "baaac", "-b-c-", ""},
      {"sub(\"\"; \"-\")", "h\u00e9", "-h-\u00e9-", ""},
      {"sub(\"^\"; \"HK-\")", "node", "HK-node", ""},
      {"sub(\"a\"; \"b\")", "1", "", "sub requires string input"},
      {"sub(1; \"b\")", "a", "", "sub argument 1 must be a string"},
      {"sub(\"[\"; 1)", "a", "", "invalid regular expression: missing ]: ["},
      {"sub(\"a\"; 1)", "a", "", "sub argument 2 must be a string"},
  });
}

TEST(Functions, Streams) {
  RunCalls({
      {"map(. + 1)", "{b: 2, a: 1}", "[2, 3]", ""},
      {"map(. + 1)", "[1, 2]", "[2, 3]", ""},
      {"map(., . * 10)", "[1, 2]", "[1, 2, 10, 20]", ""},
      {"map(. + 1)", "abc", "", "map: expected array or mapping, got !!str"},
      {"map", "[]", "", "map expects an expression"},
      {"filter(. > 1)", "[1, 2, 3]", "[2, 3]", ""},
      {"filter(.x[])", "[{x: [false, 1]}, {x: [false]}]", "[{x: [false, 1]}]", ""},
      {"filter(. == 1)", "{b: 1, a: 2, c: 1}", "[1, 1]", ""},
      {"filter(true)", "1", "", "filter: expected array or mapping, got !!int"},
      {"filter", "[]", "", "filter expects an expression"},
      {"any_c(.x[] == 1)", "[{x: [2, 1]}]", "false", ""},  // only the first result counts
      {"any_c(. > 1)", "[1, 2]", "true", ""},
      {"any_c(. > 1)", "[]", "false", ""},
      {"all_c(. > 0)", "[1, 2]", "true", ""},
      {"all_c(. > 1)", "[1, 2]", "false", ""},
      {"all_c(. > 1)", "[]", "true", ""},
      {"all_c(select(. > 5))", "[1, 2]", "true", ""},
      {"all_c(true)", "{}", "", "all_c only supports arrays, got !!map"},
      {"any_c", "[]", "", "any_c expects a condition"},
      {"map_values(. + 1)", "{a: 1, b: 2}", "{a: 2, b: 3}", ""},
      {"map_values(. + 1)", "[1, 2]", "[2, 3]", ""},
      {"map_values(select(. > 1))", "[1, 2]", "[1, 2]", ""},
      {"map_values(. + 1)", "x", "", "map_values only supports arrays and mappings, got !!str"},
      {"map_values", "[]", "", "map_values expects an expression"},
      {"to_entries", "{b: 1, a: 2}", "[{key: a, value: 2}, {key: b, value: 1}]", ""},
      {"to_entries", "{}", "[]", ""},
      {"to_entries", "[x]", "[{key: 0, value: x}]", ""},
      {"to_entries", "5", "", "!!int has no keys"},
      {"to_entries(1)", "{}", "", "to_entries expects no arguments"},
      {"from_entries", "[{key: a, value: 1}, {key: a, value: 2}]", "{a: 2}", ""},
      {"from_entries", "[{key: 1, value: 2}]", "", "entry 0 key must be a string in override-expr"},
      {"from_entries", "[{key: a, value: 1}, 5]", "", "entry 1 must be a mapping"},
      {"from_entries", "[{value: 1}]", "", "entry 0 has no key"},
      {"from_entries", "[{key: a}]", "", "entry 0 has no value"},
      {"from_entries", "{}", "", "from_entries only supports arrays"},
      {"from_entries(1)", "[]", "", "from_entries expects no arguments"},
      {"with_entries(.key = \"b\")", "{a: 1}", "{b: 1}", ""},
      {"with_entries(.value += 1)", "{a: 1, b: 2}", "{a: 2, b: 3}", ""},
      {"with_entries(select(.value > 1))", "{a: 1, b: 2}", "{b: 2}", ""},
      {"with_entries(., .key = \"z\")", "{a: 1}", "{a: 1, z: 1}", ""},
      {"with_entries(.)", "{}", "{}", ""},
      {"with_entries(.)", "[]", "", "with_entries only supports mappings, got !!seq"},
      {"with_entries(.key = 1)", "{a: 1}", "", "entry 0 key must be a string in override-expr"},
      {"with_entries", "{}", "", "with_entries expects an expression"},
  });
  // to_entries of null has no result at all.
  auto r = Eval("to_entries", Value());
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.values.empty());
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
