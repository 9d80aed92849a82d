#include "core/component/slowdown/slowdown.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::slowdown {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, ForAttemptWithoutJitter) {
  struct Case {
    double factor;
    nanoseconds min, max;
    double attempt;
    nanoseconds want;
  } cases[] = {
      // The tunnel's values.
      {2, 10ms, 1s, 0, 10ms},
      {2, 10ms, 1s, 1, 20ms},
      {2, 10ms, 1s, 6, 640ms},
      {2, 10ms, 1s, 7, 1s},  // 1.28 s is cut to the maximum
      {2, 10ms, 1s, 10, 1s},
      {2, 10ms, 1s, 1e6, 1s},  // the power overflows to infinity
      // Unset fields: 100 ms to 10 s, factor 2.
      {0, 0ms, 0ms, 0, 100ms},
      {0, 0ms, 0ms, 3, 800ms},
      {-1, -5ms, -5ms, 7, 10s},
      // A minimum at or above the maximum gives the maximum.
      {2, 2s, 1s, 0, 1s},
      {2, 1s, 1s, 0, 1s},
      // A fractional factor and attempt.
      {1.5, 100ms, 10s, 2, 225ms},
      {2, 100ms, 10s, 0.5, nanoseconds(141421356)},
  };
  for (const auto& c : cases) {
    Backoff b(c.factor, false, c.min, c.max);
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.factor << " " << c.min.count() << " " << c.attempt;
  }
}

TEST(Backoff, JitterStaysBetweenMinimumAndTheGrowingUpperEnd) {
  Backoff b(2, true, 10ms, 1s);
  EXPECT_EQ(b.ForAttempt(0), 10ms) << "the first wait is exactly the minimum, jitter or not";
  for (int n = 1; n <= 10; ++n) {
    const nanoseconds upper = std::min<nanoseconds>(10ms * (1 << n), 1s);
    nanoseconds lo = upper, hi = 0ns;
    for (int i = 0; i < 2000; ++i) {
      nanoseconds d = b.ForAttempt(n);
      ASSERT_GE(d, 10ms);
      ASSERT_LE(d, upper);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // Drawn, not fixed: the samples spread over most of the range.
    EXPECT_LT(lo, 10ms + (upper - 10ms) / 4) << n;
    EXPECT_GT(hi, upper - (upper - 10ms) / 4) << n;
  }
}

TEST(Backoff, DurationAdvancesTheAttempt) {
  Backoff b(2, false, 10ms, 1s);
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Duration(), 20ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  EXPECT_EQ(b.Duration(), 80ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), 10ms);
}

TEST(SlowDown, NewHasTheTunnelValues) {
  SlowDown s = New();
  Backoff& b = s.GetBackoff();
  EXPECT_EQ(b.Factor, 2);
  EXPECT_TRUE(b.Jitter);
  EXPECT_EQ(b.Min, 10ms);
  EXPECT_EQ(b.Max, 1s);
  EXPECT_EQ(s.ErrTimes(), 0);
  EXPECT_EQ(b.Attempt(), 0);
}

// Records the waits instead of passing the time.
struct Recorder {
  std::vector<nanoseconds> waits;
  Error answer;  // what each wait returns
};

asio::awaitable<Error> RecordWait(Recorder* r, nanoseconds d) {
  r->waits.push_back(d);
  co_return r->answer;
}

SlowDown::Sleeper Virtual(Recorder* r) {
  return [r](Context::Ptr, nanoseconds d) { return RecordWait(r, d); };
}

asio::awaitable<Result<int>> Fail(int* runs) {
  ++*runs;
  co_return Error::New("attempt failed");
}
asio::awaitable<Result<int>> Succeed(int* runs) {
  ++*runs;
  co_return 7;
}

TEST(SlowDown, DoLetsElevenFailuresThroughThenWaitsUntilASuccess) {
  asio::io_context io;
  Recorder rec;
  SlowDown s = New();
  s.SetSleeper(Virtual(&rec));
  int runs = 0;
  auto fail = [&runs] { return Fail(&runs); };
  auto ok = [&runs] { return Succeed(&runs); };
  for (int i = 0; i < 11; ++i) {
    auto r = testing::RunCo(io, Do<int>(s, Context::Background(), fail));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(rec.waits.empty()) << "no waiting for the first eleven failures";
  EXPECT_EQ(s.ErrTimes(), 11);

  auto r12 = testing::RunCo(io, Do<int>(s, Context::Background(), fail));
  EXPECT_FALSE(r12.ok());
  auto r13 = testing::RunCo(io, Do<int>(s, Context::Background(), ok));
  ASSERT_TRUE(r13.ok());
  EXPECT_EQ(*r13, 7);
  ASSERT_EQ(rec.waits.size(), 2u) << "the twelfth and thirteenth attempts wait first";
  EXPECT_EQ(rec.waits[0], 10ms);
  EXPECT_EQ(runs, 13);

  EXPECT_EQ(s.ErrTimes(), 0);
  EXPECT_EQ(s.GetBackoff().Attempt(), 0) << "a success resets the back-off";
  auto r14 = testing::RunCo(io, Do<int>(s, Context::Background(), fail));
  EXPECT_FALSE(r14.ok());
  EXPECT_EQ(rec.waits.size(), 2u) << "after a success the next attempt runs at once";
}

TEST(SlowDown, DoDoesNotRunTheOperationWhenTheWaitEnds) {
  asio::io_context io;
  Recorder rec;
  rec.answer = ErrCanceled;
  SlowDown s = New();
  s.SetSleeper(Virtual(&rec));
  for (int i = 0; i < 11; ++i) s.Failed();
  int runs = 0;
  auto r = testing::RunCo(io, Do<int>(s, Context::Background(), [&runs] { return Succeed(&runs); }));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(runs, 0);
}

TEST(SlowDown, WaitEndsWithTheContext) {
  asio::io_context io;
  {
    // Cancelled before the wait.
    SlowDown s(2, false, 10s, 20s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    Error err = testing::RunCo(io, s.Wait(ctx));
    EXPECT_TRUE(err.Is(ErrCanceled));
  }
  {
    // A deadline long before the ten-second delay.
    SlowDown s(2, false, 10s, 20s);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    Error err = testing::RunCo(io, s.Wait(ctx));
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
    cancel();
  }
  {
    // The timer first.
    SlowDown s(2, false, 1ms, 2ms);
    Error err = testing::RunCo(io, s.Wait(Context::Background()));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(s.GetBackoff().Attempt(), 1);
  }
}

}  // namespace
}  // namespace veltrane::slowdown
