#include "core/common/textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrane::textfmt {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case { std::string in, want; } cases[] = {
      {"", R"("")"},
      {"ready", R"("ready")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, MatchesGoForms) {
  using namespace std::chrono;
  struct Case { nanoseconds d; std::string want; } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-250ms, "-250ms"},
      {hours(26) + minutes(3) + seconds(4) + milliseconds(5), "26h3m4.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatTime, Rfc3339Forms) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1760781587)) + nanoseconds(123400000);
  EXPECT_EQ(FormatTime(t, Fraction::kNone), "2025-10-18T09:59:47Z");
  EXPECT_EQ(FormatTime(t, Fraction::kTrimmed), "2025-10-18T09:59:47.1234Z");
  EXPECT_EQ(FormatTime(t, Fraction::kNine), "2025-10-18T09:59:47.123400000Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatTime(t, Fraction::kNine), "2025-10-18T17:59:47.123400000+08:00");
  EXPECT_EQ(FormatTime(t, Fraction::kNone, /*utc=*/true), "2025-10-18T09:59:47Z");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ListV, BracketsAndSpaces) {
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(ListV({"A", "B"}), "[A B]");
}

TEST(HeaderText, FoldTrimAndCanonicalForm) {
  EXPECT_TRUE(EqualFold("Upgrade", "uPGRADE"));
  EXPECT_FALSE(EqualFold("Upgrade", "Upgrades"));
  EXPECT_FALSE(EqualFold("\xc4", "\xe4"));  // no case folding beyond ASCII
  EXPECT_EQ(TrimHeaderSpace(" \t websocket \t\r"), "websocket");
  EXPECT_EQ(TrimHeaderSpace("a b"), "a b");
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-KEY"), "Sec-Websocket-Key");
  EXPECT_EQ(CanonicalHeaderKey("-x"), "-X");
}

}  // namespace
}  // namespace veltrane::textfmt
