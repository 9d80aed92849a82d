#include "core/common/utils/utils.h"

#include "core/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace veltrane::utils {
namespace {

TEST(StringToBps, Table) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"100", 12500000},
      {"+8", 1000000},
      {"-5", 0},
      {"0", 0},
      {"100 Mbps", 12500000},
      {"10 MBps", 10000000},
      {"1 Gbps", 125000000},
      {"1Tbps", 125000000000},
      {"100KBps", 100000},
      {"10  KBps", 10000},
      {"10\tMbps", 1250000},
      {"8bps", 1},
      {"7bps", 0},  // bits round down
      {"1 Bps", 1},
      {"10 mbps", 0},
      {"10 Mb", 0},
      {"10 kbps", 0},
      {"1.5 Mbps", 0},
      {" 10 Mbps", 0},
      {"10 Mbps ", 0},
      {"10\vMbps", 0},
      {"Mbps", 0},
      {"+-5", 0},
      {"9223372036854775808", 0},  // not an integer, and no unit
      // Beyond 64 bits the result saturates instead of wrapping.
      {"18446744073709551615 TBps", UINT64_MAX},
      {"99999999999999999999999999999999 bps", UINT64_MAX},
      {"9223372036854775807", UINT64_MAX},
      // The bit product passes 64 bits, the byte rate does not.
      {"20000000 Tbps", 2500000000000000000ULL},
      {"147573952589676412919 bps", UINT64_MAX - 1},
      {"147573952589676412928 bps", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.in), c.want) << c.in;
}

TEST(MapHash, SeededAndStable) {
  EXPECT_EQ(MapHash("rule-set"), MapHash("rule-set"));
  EXPECT_NE(MapHash("a"), MapHash("b"));
  // The seed is never zero, so the value differs from the unseeded hash.
  EXPECT_NE(MapHash("abc"), maphash::HashBytes(maphash::SeedForTest(0), "abc", 3));
  uint64_t h = MapHash("node-1");
  auto id = GlobalID("node-1");
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i)));
}

TEST(ToStringSlice, Kinds) {
  using yaml::Mapping;
  using yaml::Sequence;
  using yaml::Value;
  struct Case {
    Value in;
    std::vector<std::string> want;
  } cases[] = {
      {Value("a"), {"a"}},
      {Value(""), {""}},
      {Value(Sequence{}), {}},
      {Value(Sequence{"a", 443, true, false, 1.5, int64_t{-7}}), {"a", "443", "true", "false", "1.5", "-7"}},
      {Value(Sequence{Sequence{"x", 2}, Value()}), {"[x 2]", "<nil>"}},
      {Value(Sequence{Mapping{{"k", 1}, {"j", "v"}}}), {"map[k:1 j:v]"}},
  };
  for (const auto& c : cases) {
    auto r = ToStringSlice(c.in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  for (const Value& bad : {Value(), Value(80), Value(true), Value(2.5), Value(Mapping{})}) {
    auto r = ToStringSlice(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
}

TEST(Reverse, CodePoints) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "cba"},
      {"h\xc3\xa9llo", "oll\xc3\xa9h"},            // é stays whole
      {"a\xe4\xb8\xad\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xe4\xb8\xad" "a"},
      {"a\xff" "b", "b\xef\xbf\xbd" "a"},          // an invalid byte becomes U+FFFD
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},    // a cut sequence: one U+FFFD per byte
  };
  for (const auto& c : cases) EXPECT_EQ(Reverse(c.in), c.want) << c.in;
}

TEST(Lists, FilterAndMap) {
  std::vector<int> v = {1, 2, 3, 4, 5};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 1; }), (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(Filter(v, [](int) { return false; }).empty());
  std::list<std::string> names = {"a", "bb"};
  auto lens = Map(names, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(lens, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(Map(std::vector<int>{}, [](int x) { return x; }).size(), 0u);
}

TEST(MustOK, PassesValueOrStops) {
  EXPECT_EQ(MustOK(std::string("x"), true), "x");
  EXPECT_DEATH(MustOK(1, false), "operation failed");
}

TEST(ImmutableBytes, SameMemory) {
  std::string s = "abc";
  auto b = ImmutableBytesFromString(s);
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(StringFromImmutableBytes(b).data(), s.data());
}

}  // namespace
}  // namespace veltrane::utils
