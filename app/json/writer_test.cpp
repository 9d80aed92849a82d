#include "app/json/writer.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::json {
namespace {

TEST(JsonWrite, RecordsKeepTheirOrderAndAreCompact) {
  Writer w;
  w.BeginObject().Key("state").String("failed").Key("error").String("x").Key("pid").Null();
  w.Key("list").BeginArray().Int(-1).Uint(2).Bool(true).BeginObject().EndObject().EndArray();
  w.Key("started_at_ms").Int(5).EndObject();
  EXPECT_EQ(w.str(), R"({"state":"failed","error":"x","pid":null,"list":[-1,2,true,{}],"started_at_ms":5})");
}

TEST(JsonWrite, HeldValuesHaveSortedKeys) {
  auto v = Read(R"({"total":null,"name":"geoip","downloaded":10,"nested":{"b":1,"B":2,"a":3}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Write(*v), R"({"downloaded":10,"name":"geoip","nested":{"B":2,"a":3,"b":1},"total":null})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"é/ü", "\"é/ü\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 never leaves as JSON
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(JsonWrite, ScriptSafeEscapesLineSeparators) {
  WriteOptions o;
  o.script_safe = true;
  EXPECT_EQ(Quote("a\xE2\x80\xA8" "b\xE2\x80\xA9", o), R"("a\u2028b\u2029")");
  // The text still reads back unchanged.
  auto back = Read(Quote("a\xE2\x80\xA8", o));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->as_string(), "a\xE2\x80\xA8");
}

TEST(JsonWrite, Numbers) {
  Writer w;
  w.BeginArray().Double(5.0).Double(1.5).Double(1e20).Double(0.1).Double(1.0 / 0.0).EndArray();
  EXPECT_EQ(w.str(), "[5.0,1.5,1e20,0.1,null]");
}

}  // namespace
}  // namespace tamrix::json
