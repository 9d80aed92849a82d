#include "core/adapter/provider/override/expr.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::adapter::provider::override {
namespace {

// The tree in a compact prefix form, so that tables can state the shape
// a text parses into.
std::string Dump(const overrideValueExpr* e);

std::string DumpList(const std::vector<overrideExprPtr>& items) {
  std::string out;
  for (const auto& i : items) {
    out += ' ';
    out += Dump(i.get());
  }
  return out;
}

std::string DumpValue(const Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kNull: return "null";
    case yaml::Kind::kBool: return v.AsBool() ? "true" : "false";
    case yaml::Kind::kInt: return "i" + std::to_string(v.AsInt());
    case yaml::Kind::kFloat: return "f" + overrideFloatText(v.AsFloat());
    case yaml::Kind::kString: return "\"" + v.AsString() + "\"";
    default: return "?";
  }
}

const char* OpName(overrideTokenKind k) {
  switch (k) {
    case overrideTokenKind::kAssign: return "=";
    case overrideTokenKind::kUpdateAssign: return "|=";
    case overrideTokenKind::kAddAssign: return "+=";
    case overrideTokenKind::kSubAssign: return "-=";
    case overrideTokenKind::kMulAssign: return "*=";
    default: return "?";
  }
}

std::string Dump(const overrideValueExpr* e) {
  if (auto* x = dynamic_cast<const overrideLiteralExpr*>(e)) return DumpValue(x->value);
  if (auto* x = dynamic_cast<const overridePathExpr*>(e)) return x->path.String();
  if (auto* x = dynamic_cast<const overrideStringExpr*>(e)) {
    std::string out = "(str";
    for (const auto& p : x->parts) out += " " + (p.expression ? Dump(p.expression.get()) : "'" + p.literal + "'");
    return out + ")";
  }
  if (auto* x = dynamic_cast<const overrideArrayExpr*>(e)) return "[" + DumpList(x->values) + " ]";
  if (auto* x = dynamic_cast<const overrideMapExpr*>(e)) {
    std::string out = "{";
    for (const auto& en : x->entries) out += " " + en.key + ":" + Dump(en.value.get());
    return out + " }";
  }
  if (auto* x = dynamic_cast<const overridePipelineExpr*>(e)) return "(|" + DumpList(x->stages) + ")";
  if (auto* x = dynamic_cast<const overrideUnionExpr*>(e)) return "(," + DumpList(x->values) + ")";
  if (auto* x = dynamic_cast<const overrideBinaryExpr*>(e)) {
    return "(" + std::string(OpText(x->op)) + " " + Dump(x->left.get()) + " " + Dump(x->right.get()) + ")";
  }
  if (auto* x = dynamic_cast<const overrideValueUpdateExpr*>(e)) {
    return "(update " + x->path.String() + " " + OpName(x->op) + " " + Dump(x->value.get()) + ")";
  }
  if (auto* x = dynamic_cast<const overrideFunctionExpr*>(e)) return x->name + "(" + DumpList(x->args) + " )";
  if (auto* x = dynamic_cast<const overrideStreamFunctionExpr*>(e)) return x->name + "!(" + DumpList(x->args) + " )";
  return "?";
}

std::string DumpStatement(const overrideStatement* s) {
  if (auto* x = dynamic_cast<const overrideFilterStatement*>(s)) return "filter " + Dump(x->expression.get());
  if (auto* x = dynamic_cast<const overrideDeleteStatement*>(s)) {
    std::string out = "del";
    for (const auto& p : x->paths) out += " " + p.String();
    return out;
  }
  if (auto* x = dynamic_cast<const overrideAssignStatement*>(s)) {
    std::string where = x->path.String();
    if (x->target) {
      where = "(target";
      for (const auto& st : x->target->stages) {
        where += " " + (st.path ? st.path->String() : "select" + Dump(st.condition.get()));
      }
      where += ")";
    }
    return "assign " + where + " " + OpName(x->op) + " " + Dump(x->value.get());
  }
  return "?";
}

std::string DumpAll(const OverrideExpr& e) {
  std::string out;
  for (const auto& s : e.statements()) {
    if (!out.empty()) out += " ; ";
    out += DumpStatement(s.get());
  }
  return out;
}

std::string Parsed(const std::string& text) {
  auto r = NewOverrideExpr(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return r.ok() ? DumpAll(*r) : "";
}

std::string ParseError(const std::string& text) {
  auto r = NewOverrideExpr(text);
  EXPECT_FALSE(r.ok()) << text << " parsed as " << (r.ok() ? DumpAll(*r) : "");
  return r.ok() ? "" : r.error().Message();
}

TEST(Parser, Statements) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {".udp = true", "assign .udp = true"},
      {".udp = true | .tfo = false", "assign .udp = true ; assign .tfo = false"},
      {".a = .b | tostring", "assign .a = .b ; filter tostring( )"},
      {".a = (.b | tostring)", "assign .a = (| .b tostring( ))"},
      {".a = .b = 1", "assign .a = (update .b = i1)"},
      {".name |= \"pre-\" + .", "assign .name |= (+ \"pre-\" .)"},
      {"\"pre-\" + .name", "filter (+ \"pre-\" .name)"},
      {".a += 1 | .b -= 2 | .c *= 3", "assign .a += i1 ; assign .b -= i2 ; assign .c *= i3"},
      {"(select(.type == \"vmess\") | .alterId) = 0",
       "assign (target select(== .type \"vmess\") .alterId) = i0"},
      {"(.a[] | select(. > 1)) |= 0", "assign (target .a[] select(> . i1)) |= i0"},
      {"del(.a, .b[0], .c[])", "del .a .b[0] .c[]"},
      // After a pipe between statements del starts a statement again.
      {".a = 1 | del(.b) | .c = 2", "assign .a = i1 ; del .b ; assign .c = i2"},
      {".a | .b = 1", "filter (| .a (update .b = i1))"},
      {".a | .b, .c", "filter (, (| .a .b) .c)"},
      {"(.a, .b)", "filter (, .a .b)"},
      {".a = 1 # trailing comment", "assign .a = i1"},
      {". | .x", "filter (| . .x)"},
      {"{\"a\": 1} * .", "filter (* { a:i1 } .)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

TEST(Parser, Paths) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {".", "."},
      {".name", ".name"},
      {".\"two words\"", ".two words"},
      {".a.b", ".a.b"},
      {".a[\"b\"]", ".a.b"},
      {".a[b]", ".a.b"},
      {".a[0]", ".a[0]"},
      {".a[-1]", ".a[-1]"},
      {".a[]", ".a[]"},
      {".[0]", ".[0]"},
      {".[]", ".[]"},
      {"..a", ".a"},
      {".a.b[-1]", ".a.b[-1]"},
      {".ws-opts.headers.Host", ".ws-opts.headers.Host"},
      {".\"a\\\"b\"", ".a\"b"},
      {".or", ".or"},
      {".a[-9223372036854775808]", ".a[-9223372036854775808]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), "filter " + c.want) << c.text;
  // Segments, not only their text.
  auto e = NewOverrideExpr(".a.b[-1]");
  ASSERT_TRUE(e.ok());
  auto* f = dynamic_cast<const overrideFilterStatement*>(e->statements()[0].get());
  ASSERT_NE(f, nullptr);
  auto* p = dynamic_cast<const overridePathExpr*>(f->expression.get());
  ASSERT_NE(p, nullptr);
  std::vector<overridePathSegment> want{overridePathSegment::Key("a"), overridePathSegment::Key("b"),
                                        overridePathSegment::Index(-1)};
  EXPECT_EQ(p->path.segments, want);
}

TEST(Parser, Values) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"0x1F", "i31"},
      {"0x1e", "i30"},
      {"-0x10", "i-16"},
      {"-5", "i-5"},
      {"1.0", "f1"},
      {"1e3", "f1000"},
      {"1.", "f1"},
      {"9223372036854775807", "i9223372036854775807"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"null", "null"},
      {"~", "null"},
      {"true", "true"},
      {"false", "false"},
      {"\"plain\"", "\"plain\""},
      {"\"a\\tb\"", "\"a\\tb\""},
      {"[]", "[ ]"},
      {"{}", "{ }"},
      {"[1, .a, \"x\"]", "[ i1 .a \"x\" ]"},
      {"{\"a\": 1, \"a\": 2}", "{ a:i1 a:i2 }"},
      {".a - 1", "(- .a i1)"},
      {".a * -2", "(* .a i-2)"},
      {"1 - 2 - 3", "(- (- i1 i2) i3)"},
      {"1 + 2 * 3", "(+ i1 (* i2 i3))"},
      {"1 < 2 == true", "(== (< i1 i2) true)"},
      {".a // .b // 1", "(// (// .a .b) i1)"},
      {".a or .b and .c", "(or .a (and .b .c))"},
      {".a and .b // 1", "(and .a (// .b i1))"},
      {"length", "length( )"},
      {"length()", "length( )"},
      {".a | length", "(| .a length( ))"},
      {"split(\",\"; \"x\")", "split( \",\" \"x\" )"},
      {"split(\",\", \"x\")", "split( \",\" \"x\" )"},
      {"select(.a | .b == 1)", "select( (| .a (== .b i1)) )"},
      {"map(. + 1)", "map!( (+ . i1) )"},
      {"to_entries", "to_entries!( )"},
      {"[.a = 1]", "[ (update .a = i1) ]"},
      {"\"\\(.a) + \\(.b)\"", "(str .a ' + ' .b)"},
      {"\"\\(.a)\\(.b)\"", "(str .a .b)"},
      {"\"name: \\(.name)\"", "(str 'name: ' .name)"},
      {"\"\\(\\\"x\\\" + .a)!\"", "(str (+ \"x\" .a) '!')"},
      {"\"\\\\(.a)\"", "\"\\(.a)\""},  // an escaped backslash: no interpolation
      {"\"\\((1, 2))\"", "(str (, i1 i2))"},
      // Parentheses in a quoted text inside an interpolation count like any
      // other: balanced ones are fine.
      {"\"a\\(.name + \\\"(x)\\\")b\"", "(str 'a' (+ .name \"(x)\") 'b')"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), "filter " + c.want) << c.text;
}

TEST(Parser, Errors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "expression is empty"},
      {"   ", "expression is empty"},
      {"# nothing here", "expression is empty"},
      {".a = 1 |", "column 9: expected expression after pipe"},
      {".a = 1, .b = 2", "column 7: unexpected \",\""},
      {".a = .b or .c", "column 9: unexpected \"or\""},
      {".a = .b, .c", "column 8: unexpected \",\""},
      {".a )", "column 4: unexpected \")\""},
      {"(select(.x)) = 1", "column 14: conditional assignment must select a path"},
      {"(select .x) = 1", "column 9: expected '(' after select"},
      {"(select(.x, .y) | .a) = 1", "column 11: expected ')' after select condition"},
      {"(.a 1) = 2", "column 5: expected ')' after assignment path"},
      // Without its closing parenthesis the text is no assignment at all.
      {"(select(.x .y) = 1", "column 16: expected ')'"},
      {"(1) = 2", "column 2: expected path starting with '.'"},
      {"del(.)", "column 7: del(.) cannot be represented by a mapping override"},
      {"del(.a, .)", "column 11: del(.) cannot be represented by a mapping override"},
      {"del .a", "column 5: expected '(' after del"},
      {"del", "column 4: expected '(' after del"},
      {"del(.a", "column 7: expected ')' after del arguments"},
      {"del(a)", "column 5: expected path starting with '.'"},
      {".a | del(.b)", "column 6: unknown function \"del\""},
      {".a.", "column 4: expected field name after '.'"},
      {".a.1", "column 4: expected field name after '.'"},
      {".a[1.5]", "column 4: invalid array index \"1.5\""},
      {".a[0x1]", "column 4: invalid array index \"0x1\""},
      {".a[-1.5]", "column 5: invalid array index \"-1.5\""},
      {".a[9223372036854775808]", "column 4: invalid array index \"9223372036854775808\""},
      {".a[-x]", "column 5: expected array index after '-'"},
      {".a[(]", "column 4: expected field name or array index"},
      {".a[1", "column 5: expected ']' after path index"},
      {".a[b c]", "column 6: expected ']' after path index"},
      {"-.a", "column 1: unary '-' is only supported for number literals"},
      {".a = -\"x\"", "column 6: unary '-' is only supported for number literals"},
      {"1e", "column 1: invalid number \"1e\""},
      {"0x", "column 1: invalid number \"0x\""},
      {"-0x", "column 2: invalid number \"-0x\""},
      {"9223372036854775808", "column 1: invalid number \"9223372036854775808\""},
      {"1e400", "column 1: invalid number \"1e400\""},
      {"\"\\(.a\"", "column 1: unterminated interpolation"},
      {".a = \"x\\(.b\"", "column 6: unterminated interpolation"},
      {"\"\\(.a &)\"", "column 1: invalid interpolation: unexpected '&' at column 4"},
      {"\"\\(.a .)\"", "column 1: invalid interpolation: column 5: expected field name after '.'"},
      {"\"\\(.a 1)\"", "column 1: invalid interpolation: column 4: unexpected \"1\""},
      {"\"\\()\"", "column 1: invalid interpolation: column 1: expected value"},
      // A lone parenthesis in a quoted text ends the interpolation around it.
      {"\"\\(.a + \\\")\\\")\"", "column 1: invalid interpolation: unterminated string at column 6"},
      {"(.a", "column 4: expected ')'"},
      {"[1, 2", "column 6: expected ']' after array"},
      {"{a: 1}", "column 2: expected quoted map key"},
      {"{\"a\" 1}", "column 6: expected ':' after map key"},
      {"{\"a\": 1", "column 8: expected '}' after map"},
      {"{\"a\": 1,}", "column 9: expected quoted map key"},
      {"length(1", "column 9: expected ')' after function arguments"},
      {"foo(1)", "column 1: unknown function \"foo\""},
      {"foo(.a.)", "column 8: expected field name after '.'"},  // arguments first
      {"*", "column 1: expected value"},
      {".a = ", "column 6: expected value"},
      {"or", "column 1: unknown function \"or\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want) << c.text;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each level of nesting is recursion in the parser and the evaluator: a
// text nested beyond the bound is refused instead of overflowing the stack.
TEST(Parser, NestingIsBounded) {
  EXPECT_EQ(Parsed(Repeat("(", 150) + "1" + Repeat(")", 150)), "filter i1");
  EXPECT_EQ(ParseError(Repeat("(", 300) + "1" + Repeat(")", 300)), "column 201: expression is nested too deeply");
  EXPECT_EQ(ParseError(Repeat("[", 300) + Repeat("]", 300)), "column 201: expression is nested too deeply");
  EXPECT_EQ(ParseError(".a = " + Repeat(".a = ", 300) + "1"), "column 1006: expression is nested too deeply");
  // A long chain of operators is a deep tree as well.
  EXPECT_EQ(ParseError("1" + Repeat(" + 1", 300)), "column 799: expression is nested too deeply");
  EXPECT_EQ(ParseError("1" + Repeat(" // 1", 300)), "column 998: expression is nested too deeply");
  // Interpolations add to the nesting of the text around them.
  std::string deep = "\\(" + Repeat("(", 250) + "1" + Repeat(")", 250) + ")";
  std::string err = ParseError("\"" + deep + "\"");
  EXPECT_EQ(err.rfind("column 1: invalid interpolation: column ", 0), 0u) << err;
  EXPECT_NE(err.find(": expression is nested too deeply"), std::string::npos) << err;
  // Long flat lists stay fine.
  EXPECT_TRUE(NewOverrideExpr(".a = 1" + Repeat(" | .a += 1", 2000)).ok());
  EXPECT_TRUE(NewOverrideExpr("[1" + Repeat(", 1", 2000) + "]").ok());
}

TEST(Parser, TextForms) {
  const std::string text = "  .a = 1 # keep me\n";
  auto e = NewOverrideExpr(text);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->source(), text);
  EXPECT_EQ(e->String(), text);
  EXPECT_EQ(e->MarshalText(), text);

  // A failed UnmarshalText leaves the expression as it was.
  OverrideExpr x;
  ASSERT_FALSE(x.UnmarshalText(".b = 2").Message().size());
  Error err = x.UnmarshalText("del(.)");
  EXPECT_EQ(err.Message(), "column 7: del(.) cannot be represented by a mapping override");
  EXPECT_EQ(x.source(), ".b = 2");
  EXPECT_EQ(x.statements().size(), 1u);
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
