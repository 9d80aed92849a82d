#include "app/json/reader.h"

#include "app/json/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrix::json {
namespace {

std::string Nest(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRead, AcceptsValuesAndKeepsMemberOrder) {
  auto v = Read(" {\"b\":1,\"a\":[true,null,\"x\"],\"c\":{\"z\":-2,\"y\":1.5}} \n");
  ASSERT_TRUE(v.ok()) << v.error().Display();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj.begin()->key(), "b");
  EXPECT_EQ(v->at("c").at("z").as_int64(), -2);
  EXPECT_EQ(v->at("c").at("y").as_double(), 1.5);
  EXPECT_EQ(v->at("a").as_array().size(), 3u);
}

TEST(JsonRead, NumbersKeepTheirKind) {
  auto v = Read("[5, 5.0, 18446744073709551615, -9223372036854775808]");
  ASSERT_TRUE(v.ok());
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_int64() || a[0].is_uint64());
  EXPECT_TRUE(a[1].is_double());  // 5.0 is not a whole number for the decoders
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_int64());
}

struct Bad {
  const char* text;
  const char* message;
  size_t line, column;
};

class JsonReadRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(JsonReadRefuses, WithTheReadersText) {
  auto v = Read(GetParam().text);
  ASSERT_FALSE(v.ok()) << GetParam().text;
  EXPECT_EQ(v.error().message, GetParam().message) << GetParam().text;
  EXPECT_EQ(v.error().line, GetParam().line) << GetParam().text;
  EXPECT_EQ(v.error().column, GetParam().column) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadRefuses,
    ::testing::Values(Bad{R"({"a":1,"a":2})", "duplicate field `a`", 1, 10},
                      // the repeated key is found after unescaping, and in nested objects too
                      Bad{R"({"x":{"a":1,"\u0061":2}})", "duplicate field `a`", 1, 20},
                      Bad{"{\n\"k\": 1,\n\"k\": 2}", "duplicate field `k`", 3, 3},
                      Bad{"{} x", "trailing characters", 1, 4}, Bad{"1 2", "trailing characters", 1, 3},
                      Bad{"", "EOF while parsing a value", 1, 0}, Bad{"[1,", "EOF while parsing a list", 1, 3},
                      Bad{R"({"a":)", "EOF while parsing an object", 1, 5},
                      Bad{R"("abc)", "EOF while parsing a string", 1, 4}, Bad{"[1 2]", "expected `,` or `]`", 1, 4},
                      Bad{R"({"a" 1})", "expected `:`", 1, 6}, Bad{"{1:2}", "key must be a string", 1, 2},
                      Bad{"[1,]", "expected value", 1, 4}, Bad{"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
                      Bad{"\"\xff\"", "invalid unicode code point", 1, 2}, Bad{R"("\q")", "invalid escape", 1, 3}));

TEST(JsonRead, DepthLimitCountsTheOutermostValue) {
  EXPECT_TRUE(Read(Nest(127)).ok());
  auto deep = Read(Nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  // Objects count like arrays.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += '1';
  objs.append(128, '}');
  EXPECT_FALSE(Read(objs).ok());
  // A very deep document fails without exhausting the stack.
  EXPECT_FALSE(Read(Nest(100000)).ok());
}

TEST(JsonRead, TrailingTextWhenAllowed) {
  ReadOptions o;
  o.allow_trailing = true;
  auto v = Read("{\"a\":1} junk", o);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("a").as_int64(), 1);
}

TEST(JsonRead, DisplayNamesThePosition) {
  auto v = Read(R"({"a":1,"a":2})");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Display(), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ((Error{"missing field `x`", 0, 0}.Display()), "missing field `x`");
}

TEST(JsonRead, RoundTripsThroughTheWriter) {
  const char* text = R"({"s":"a\"b\\c\n\u0001é","n":[1,-2,3.25,true,false,null],"o":{}})";
  auto v = Read(text);
  ASSERT_TRUE(v.ok());
  auto again = Read(Write(*v));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*v, *again);
}

}  // namespace
}  // namespace tamrix::json
