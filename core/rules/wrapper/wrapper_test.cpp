#include "core/rules/wrapper/wrapper.h"

#include "core/rules/common/domain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::rules::wrapper {
namespace {

using namespace std::chrono;

constant::RuleMatch MatchHost(RuleWrapper& w, std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return w.Match(m, {});
}

// Runs the test body with TZ set, so that local-time texts are known.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(RuleWrapper, CountsHitsAndMisses) {
  auto w = NewRuleWrapper(common::NewDomain("a.example", "PROXY"));
  auto before = system_clock::now();
  EXPECT_TRUE(MatchHost(*w, "a.example").Matched);
  EXPECT_FALSE(MatchHost(*w, "b.example").Matched);
  constant::RuleMatch last = MatchHost(*w, "c.example");
  EXPECT_FALSE(last.Matched);
  EXPECT_EQ(last.Adapter, "");
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GE(w->HitAt(), before);
  EXPECT_GE(w->MissAt(), w->HitAt());
}

// A Match made while the walk still has a lookup to do is asked again
// afterwards: only that second answer counts.
TEST(RuleWrapper, MatchWhileALookupIsPendingCountsNothing) {
  auto w = NewRuleWrapper(common::NewDomain("a.example", "PROXY"));
  bool pending = true;
  constant::RuleMatchHelper h;
  h.LookupPending = &pending;
  constant::Metadata m;
  m.Host = "b.example";
  EXPECT_FALSE(w->Match(m, h).Matched);
  EXPECT_EQ(w->MissCount(), 0u);
  pending = false;
  EXPECT_FALSE(w->Match(m, h).Matched);
  EXPECT_EQ(w->MissCount(), 1u);
  EXPECT_EQ(w->HitCount(), 0u);
}

TEST(RuleWrapper, DisabledNeverMatchesAndCountsNothing) {
  auto w = NewRuleWrapper(common::NewDomain("a.example", "PROXY"));
  ASSERT_TRUE(MatchHost(*w, "a.example").Matched);
  ASSERT_FALSE(MatchHost(*w, "b.example").Matched);
  auto hitAt = w->HitAt();
  auto missAt = w->MissAt();
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  for (int i = 0; i < 3; ++i) {
    constant::RuleMatch m = MatchHost(*w, "a.example");
    EXPECT_FALSE(m.Matched);
    EXPECT_EQ(m.Adapter, "");
  }
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 1u);
  EXPECT_EQ(w->HitAt(), hitAt);
  EXPECT_EQ(w->MissAt(), missAt);
  // Enabled again, counting resumes from the previous values.
  w->SetDisabled(false);
  EXPECT_TRUE(MatchHost(*w, "a.example").Matched);
  EXPECT_EQ(w->HitCount(), 2u);
}

TEST(RuleWrapper, ShowsTheWrappedRule) {
  auto rule = common::NewDomainSuffix("Example.com", "PROXY");
  auto w = NewRuleWrapper(rule);
  EXPECT_EQ(w->Adapter(), "PROXY");
  EXPECT_EQ(w->Payload(), "example.com");
  EXPECT_EQ(w->RuleType(), constant::RuleType::kDomainSuffix);
  EXPECT_TRUE(w->ProviderNames().empty());
  EXPECT_EQ(w->Unwrap(), rule);
  EXPECT_FALSE(w->IsDisabled());
}

TEST(RuleWrapper, NeverMatchedReportsTheEpoch) {
  auto w = NewRuleWrapper(common::NewDomain("a.example", "PROXY"));
  EXPECT_EQ(w->HitAt(), system_clock::time_point{});
  EXPECT_EQ(w->MissAt(), system_clock::time_point{});
  ZoneGuard utc("UTC");
  AtomicTime t;
  auto text = t.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1970-01-01T00:00:00Z");
  ZoneGuard east("CST-8");  // POSIX form: needs no zone database
  text = t.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1970-01-01T08:00:00+08:00");
}

TEST(RuleWrapper, ConcurrentMatchesAreAllCounted) {
  auto w = NewRuleWrapper(common::NewDomain("a.example", "PROXY"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 1000; ++i) MatchHost(*w, (i + t) % 4 == 0 ? "a.example" : "b.example");
      if (t == 0) w->SetDisabled(false);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->HitCount() + w->MissCount(), 8000u);
  EXPECT_EQ(w->HitCount(), 2000u);
}

TEST(AtomicTime, StoreLoadSwap) {
  AtomicTime t;
  auto a = system_clock::time_point(seconds(1700000000) + nanoseconds(123456789));
  t.Store(a);
  EXPECT_EQ(t.Load(), a);
  auto b = a + hours(1);
  EXPECT_EQ(t.Swap(b), a);
  EXPECT_EQ(t.Load(), b);
}

struct TextCase {
  std::string text;
  int64_t ns;  // since the epoch
};

class AtomicTimeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AtomicTimeText, RoundTrips) {
  ZoneGuard utc("UTC");
  AtomicTime t;
  ASSERT_FALSE(t.UnmarshalText(GetParam().text)) << GetParam().text;
  EXPECT_EQ(duration_cast<nanoseconds>(t.Load().time_since_epoch()).count(), GetParam().ns);
}

INSTANTIATE_TEST_SUITE_P(Table, AtomicTimeText,
                         ::testing::Values(TextCase{"1970-01-01T00:00:00Z", 0},
                                           TextCase{"2023-11-14T22:13:20.123456789Z", 1700000000123456789},
                                           TextCase{"2023-11-14T22:13:20.5Z", 1700000000500000000},
                                           TextCase{"2023-11-15T06:13:20+08:00", 1700000000000000000},
                                           TextCase{"2023-11-14T12:13:20-10:00", 1700000000000000000},
                                           TextCase{"2024-02-29T00:00:00Z", 1709164800000000000},
                                           TextCase{"1969-12-31T23:59:59Z", -1000000000}));

TEST(AtomicTime, MarshalTrimsTheFraction) {
  ZoneGuard utc("UTC");
  AtomicTime t;
  t.Store(system_clock::time_point(seconds(1700000000) + milliseconds(500)));
  auto text = t.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "2023-11-14T22:13:20.5Z");
}

TEST(AtomicTime, StrictParsingLeavesTheValueOnError) {
  AtomicTime t;
  auto keep = system_clock::time_point(seconds(42));
  t.Store(keep);
  for (std::string bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14t22:13:20Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20z", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z", "2023-11-14T22:13:60Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800", "2023-11-14T22:13:20+24:00",
                          "2023-11-14T22:13:20Zjunk", "9999-12-31T23:59:59Z", "+023-11-14T22:13:20Z"}) {
    EXPECT_TRUE(t.UnmarshalText(bad)) << bad;
    EXPECT_EQ(t.Load(), keep) << bad;
  }
}

}  // namespace
}  // namespace veltrane::rules::wrapper
