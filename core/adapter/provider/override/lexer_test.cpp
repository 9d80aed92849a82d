#include "core/adapter/provider/override/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::adapter::provider::override {
namespace {

using K = overrideTokenKind;

struct Tok {
  K kind;
  std::string text;
  friend bool operator==(const Tok&, const Tok&) = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << static_cast<int>(t.kind) << " '" << t.text << "'}";
}

std::vector<Tok> Lex(std::string_view src) {
  auto r = lexOverrideExpr(src);
  EXPECT_TRUE(r.ok()) << src << ": " << r.error().Message();
  std::vector<Tok> out;
  if (r.ok()) {
    for (const auto& t : *r) out.push_back({t.kind, t.text});
  }
  return out;
}

TEST(Lexer, TokenStreams) {
  const Tok end{K::kEnd, ""};
  struct Case {
    std::string src;
    std::vector<Tok> want;
  } cases[] = {
      {"", {end}},
      {" \t\r\n\v\f", {end}},
      {"\x85\xA0", {end}},
      {"# only a comment", {end}},
      {".name = \"a#b\" # note",
       {{K::kDot, "."}, {K::kIdentifier, "name"}, {K::kAssign, "="}, {K::kString, "a#b"}, end}},
      {".port-1", {{K::kDot, "."}, {K::kIdentifier, "port-1"}, end}},
      {".port - 1", {{K::kDot, "."}, {K::kIdentifier, "port"}, {K::kMinus, "-"}, {K::kNumber, "1"}, end}},
      {".skip-cert-verify", {{K::kDot, "."}, {K::kIdentifier, "skip-cert-verify"}, end}},
      {"a==b", {{K::kIdentifier, "a"}, {K::kEqual, "=="}, {K::kIdentifier, "b"}, end}},
      {".a|=1", {{K::kDot, "."}, {K::kIdentifier, "a"}, {K::kUpdateAssign, "|="}, {K::kNumber, "1"}, end}},
      {"===", {{K::kEqual, "=="}, {K::kAssign, "="}, end}},
      {"//=", {{K::kAlternative, "//"}, {K::kAssign, "="}, end}},
      {"+= -= *= + - * / % != < <= > >= |",
       {{K::kAddAssign, "+="}, {K::kSubAssign, "-="}, {K::kMulAssign, "*="}, {K::kPlus, "+"}, {K::kMinus, "-"},
        {K::kStar, "*"}, {K::kSlash, "/"}, {K::kPercent, "%"}, {K::kNotEqual, "!="}, {K::kLess, "<"},
        {K::kLessEqual, "<="}, {K::kGreater, ">"}, {K::kGreaterEqual, ">="}, {K::kPipe, "|"}, end}},
      {"()[]{},;:",
       {{K::kLParen, "("}, {K::kRParen, ")"}, {K::kLBracket, "["}, {K::kRBracket, "]"}, {K::kLBrace, "{"},
        {K::kRBrace, "}"}, {K::kComma, ","}, {K::kSemicolon, ";"}, {K::kColon, ":"}, end}},
      {"~", {{K::kIdentifier, "~"}, end}},
      {"1.5e+3", {{K::kNumber, "1.5e+3"}, end}},
      {"1.", {{K::kNumber, "1."}, end}},
      {"1e", {{K::kNumber, "1e"}, end}},
      {"0x", {{K::kNumber, "0x"}, end}},
      {"0x1F", {{K::kNumber, "0x1F"}, end}},
      {"0o17", {{K::kNumber, "0"}, {K::kIdentifier, "o17"}, end}},
      {"1.2.3", {{K::kNumber, "1.2"}, {K::kDot, "."}, {K::kNumber, "3"}, end}},
      // A backslash skips the byte after it, a quote included.
      {R"("a\"b")", {{K::kString, R"(a\"b)"}, end}},
      {"\"line\nbreak # kept\"", {{K::kString, "line\nbreak # kept"}, end}},
      // Bytes read as Latin-1: 0xE9 is a letter.
      {"\xE9t\xE9", {{K::kIdentifier, "\xE9t\xE9"}, end}},
      {"_x9", {{K::kIdentifier, "_x9"}, end}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.src), c.want) << c.src;
}

TEST(Lexer, PositionsAreByteOffsets) {
  auto r = lexOverrideExpr(R"(.a = "x y" + 12)");
  ASSERT_TRUE(r.ok());
  std::vector<size_t> pos;
  for (const auto& t : *r) pos.push_back(t.pos);
  // The string's position is its opening quote; the end token's the length.
  EXPECT_EQ(pos, (std::vector<size_t>{0, 1, 3, 5, 11, 13, 15}));
}

TEST(Lexer, ErrorsNameTheColumn) {
  struct Case {
    std::string src, want;
  } cases[] = {
      {"!x", "unexpected '!' at column 1"},
      {".a & .b", "unexpected '&' at column 4"},
      {".a = 1 @", "unexpected '@' at column 8"},
      {"'x'", R"(unexpected '\'' at column 1)"},
      {"\\", R"(unexpected '\\' at column 1)"},
      {std::string("\x00", 1), R"(unexpected '\x00' at column 1)"},
      {"\x80", R"(unexpected '\u0080' at column 1)"},
      // UTF-8 is taken byte by byte: the second byte of "\xC3\xA9" is no letter.
      {"\xC3\xA9", "unexpected '\xC2\xA9' at column 2"},
      {"\"abc", "unterminated string at column 1"},
      {".a = \"x\\\"", "unterminated string at column 6"},
      // A '#' inside a string does not end the source.
      {".a = \"#", "unterminated string at column 6"},
  };
  for (const auto& c : cases) {
    auto r = lexOverrideExpr(c.src);
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_EQ(r.error().Message(), c.want) << c.src;
  }
}

TEST(Lexer, StringDecoding) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(a\\b)", "a\\b"},
      {R"(a\nb)", "a\nb"},
      {R"(a\tb)", R"(a\tb)"},  // not a tab
      {R"(\()", R"(\()"},
      {R"(\\\")", "\\\""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeOverrideString(c.raw), c.want) << c.raw;
}

TEST(Lexer, Scanners) {
  auto s = scanOverrideString(R"(x "a\"b" y)", 2);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->raw, R"(a\"b)");
  EXPECT_EQ(s->end, 8u);
  EXPECT_EQ(scanOverrideNumber("12.5e-3x", 0), 7u);
  EXPECT_EQ(scanOverrideNumber("0xfg", 0), 3u);
  EXPECT_TRUE(isOverrideIdentifierStart('_'));
  EXPECT_FALSE(isOverrideIdentifierStart('-'));
  EXPECT_FALSE(isOverrideIdentifierStart('1'));
  EXPECT_TRUE(isOverrideIdentifierPart('-'));
  EXPECT_TRUE(isOverrideIdentifierStart(0xAA));
  EXPECT_FALSE(isOverrideIdentifierStart(0xD7));  // the multiplication sign
  EXPECT_FALSE(isOverrideIdentifierStart(0xA9));
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
