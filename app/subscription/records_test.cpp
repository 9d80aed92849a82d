#include "app/subscription/records.h"

#include <gtest/gtest.h>

namespace tamrix::subscription {
namespace {

constexpr const char* kDefaults =
    "{\"plan\":null,\"reset_day\":null,\"is_available\":false,\"is_traffic_depleted\":false,\"is_expired\":false,"
    "\"is_suspend\":false,\"suspend_type\":null,\"recovery_at\":null,\"expired_at\":null,\"u\":0,\"d\":0,"
    "\"quota_bytes\":0,\"temp_quota_bytes\":0}";

std::string Write(const SubscribeData& d) {
  std::string out;
  SerializeSubscribeData(out, d);
  return out;
}

Expected<SubscribeData, json::Error> Data(const std::string& inner) {
  return DecodeSubscribeResponse("{\"code\":0,\"message\":\"ok\",\"data\":" + inner + "}");
}

TEST(StatusRecords, DefaultsAndRoundTrip) {
  auto d = Data("{}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Write(*d), kDefaults);
  EXPECT_EQ(AvailabilitySnapshotJson({}), "{\"data\":null,\"last_checked_at_ms\":null,\"last_error\":null}");

  auto full = Data(
      "{\"plan\":{\"id\":7,\"name\":\"P\",\"price_types\":[1,2]},\"reset_day\":-2147483648,\"is_available\":true,"
      "\"recovery_at\":9223372036854775807,\"u\":-5,\"d\":-9223372036854775808,\"U\":99,\"x\":{\"y\":[1,{}]}}");
  ASSERT_TRUE(full.ok()) << full.error().Display();
  EXPECT_EQ(full->u, -5) << "capital U is another key";
  std::string text = Write(*full);
  EXPECT_NE(text.find("\"plan\":{\"id\":7,\"name\":\"P\",\"price_types\":[1,2]},\"reset_day\":-2147483648"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"u\":-5,\"d\":-9223372036854775808"), std::string::npos) << text;
  auto back = Data(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *full);

  auto empty_plan = Data("{\"plan\":{}}");
  ASSERT_TRUE(empty_plan.ok());
  ASSERT_TRUE(empty_plan->plan.has_value());
  EXPECT_NE(Write(*empty_plan).find("\"plan\":{\"id\":0,\"name\":\"\",\"price_types\":[]}"), std::string::npos);
}

TEST(StatusRecords, EscapesInTexts) {
  SubscribeData d;
  d.plan = PlanItem{1, std::string("a\"b\nc\x01/\xC3\xA9"), {}};
  EXPECT_NE(Write(d).find(R"("name":"a\"b\nc\u0001/)" "\xC3\xA9\""), std::string::npos) << Write(d);
  AvailabilitySnapshot s;
  s.last_error = "x\ty";
  s.last_checked_at_ms = -3;
  EXPECT_EQ(AvailabilitySnapshotJson(s), "{\"data\":null,\"last_checked_at_ms\":-3,\"last_error\":\"x\\ty\"}");
}

TEST(StatusRecords, RefusedValues) {
  const char* bad[] = {
      "{\"u\":null}",
      "{\"u\":\"5\"}",
      "{\"u\":5.0}",
      "{\"u\":5e0}",
      "{\"u\":9223372036854775808}",
      "{\"u\":-9223372036854775809}",
      "{\"reset_day\":2147483648}",
      "{\"reset_day\":-2147483649}",
      "{\"is_available\":null}",
      "{\"is_available\":1}",
      "{\"plan\":{\"price_types\":null}}",
      "{\"plan\":{\"price_types\":[1.5]}}",
      "{\"plan\":{\"name\":null}}",
      "{\"plan\":[]}",
      "{\"plan\":5}",
      "{\"u\":1,\"u\":1}",
      "{\"plan\":{\"id\":1,\"id\":1}}",
      "null",
      "[]",
      "\"x\"",
  };
  for (const char* b : bad) EXPECT_FALSE(Data(b).ok()) << b;
  EXPECT_FALSE(DecodeSubscribeResponse("{\"code\":0}").ok());
  EXPECT_FALSE(DecodeSubscribeResponse("{\"data\":null}").ok());
  EXPECT_FALSE(DecodeSubscribeResponse("{\"data\":{}} x").ok());
  EXPECT_TRUE(DecodeSubscribeResponse(" {\"data\":{}}\n ").ok());
  auto e = Data("{\"plan\":5}");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("struct PlanItem"), std::string::npos) << e.error().message;
  auto dup = Data("{\"d\":1,\"d\":2}");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message.find("`d`"), std::string::npos) << dup.error().message;
}

TEST(StatusRecords, CachedSnapshot) {
  SubscribeData d;
  d.is_suspend = true;
  d.recovery_at = 17;
  std::string text = SerializeCachedSnapshot(-4, d);
  EXPECT_EQ(text.rfind("{\"checked_at_ms\":-4,\"data\":{\"plan\":null,", 0), 0u) << text;
  auto back = DeserializeCachedSnapshot(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->checked_at_ms, -4);
  EXPECT_EQ(back->data, d);
  EXPECT_TRUE(DeserializeCachedSnapshot("{\"data\":{},\"checked_at_ms\":1,\"other\":[]}").ok());
  auto missing = DeserializeCachedSnapshot("{\"data\":{}}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("checked_at_ms"), std::string::npos);
  EXPECT_FALSE(DeserializeCachedSnapshot("{\"checked_at_ms\":1}").ok());
  EXPECT_FALSE(DeserializeCachedSnapshot("{\"checked_at_ms\":1,\"data\":null}").ok());
  EXPECT_FALSE(DeserializeCachedSnapshot("{\"checked_at_ms\":1,\"data\":{}}x").ok());
  EXPECT_FALSE(DeserializeCachedSnapshot("").ok());
}

}  // namespace
}  // namespace tamrix::subscription
