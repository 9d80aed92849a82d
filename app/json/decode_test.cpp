#include "app/json/decode.h"

#include <gtest/gtest.h>

#include <array>

namespace tamrix::json {
namespace {

boost::json::value V(const char* text) {
  auto v = Read(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : boost::json::value();
}

TEST(JsonDecode, DescribesValuesAsTheMessagesName) {
  struct Case {
    const char* json;
    const char* described;
  } cases[] = {{"null", "null"},
               {"true", "boolean `true`"},
               {"5", "integer `5`"},
               {"-5", "integer `-5`"},
               {"5.0", "floating point `5.0`"},
               {"1.5", "floating point `1.5`"},
               {R"("tr\"ue\n")", R"(string "tr\"ue\n")"},
               {"[1]", "sequence"},
               {"{}", "map"}};
  for (const auto& c : cases) EXPECT_EQ(Describe(V(c.json)), c.described) << c.json;
}

TEST(JsonDecode, Scalars) {
  EXPECT_TRUE(*DecodeBool(V("true")));
  EXPECT_EQ(DecodeBool(V(R"("true")")).error().message, R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(*DecodeString(V(R"("x")")), "x");
  EXPECT_EQ(DecodeString(V("null")).error().message, "invalid type: null, expected a string");
  EXPECT_EQ(*DecodeU64(V("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(DecodeU64(V("-5")).error().message, "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(DecodeU64(V("5.0")).error().message, "invalid type: floating point `5.0`, expected u64");
  EXPECT_EQ(*DecodeU32(V("4294967295")), UINT32_MAX);
  EXPECT_EQ(DecodeU32(V("4294967296")).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*DecodeI64(V("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(DecodeI64(V("9223372036854775808")).ok());
}

TEST(JsonDecode, Variants) {
  static constexpr std::array<std::string_view, 3> kNames{"app_data", "core", "logs"};
  EXPECT_EQ(*DecodeVariant(V(R"("logs")"), kNames), 2u);
  EXPECT_EQ(DecodeVariant(V(R"("Logs")"), kNames).error().message,
            "unknown variant `Logs`, expected one of `app_data`, `core`, `logs`");
  static constexpr std::array<std::string_view, 2> kTwo{"a", "b"};
  EXPECT_EQ(UnknownVariant("c", kTwo), "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(DecodeVariant(V("1"), kNames).error().message, "invalid type: integer `1`, expected a string");
}

TEST(JsonDecode, FieldTexts) {
  EXPECT_EQ(MissingField("interval"), "missing field `interval`");
  EXPECT_EQ(DuplicateField("interval"), "duplicate field `interval`");
  EXPECT_EQ(InvalidLength(7, "an array of 6 elements"), "invalid length 7, expected an array of 6 elements");
}

}  // namespace
}  // namespace tamrix::json
