#include "app/subscription/availability.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace tamrix::subscription {
namespace {

using namespace std::chrono_literals;
using Kind = AvailabilityTransition::Kind;

template <typename T>
T Await(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

void AwaitVoid(asio::awaitable<void> op) {
  asio::io_context io;
  asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

SubscribeData Usable() {
  SubscribeData d;
  d.plan = PlanItem{1, "p", {}};
  d.is_available = true;
  return d;
}

TEST(AvailabilityState, Transitions) {
  auto suspended = Usable();
  suspended.is_suspend = true;
  suspended.is_expired = true;
  auto no_plan = Usable();
  no_plan.plan.reset();
  no_plan.is_suspend = true;
  auto expired = Usable();
  expired.is_available = false;
  expired.is_expired = true;
  expired.is_traffic_depleted = true;
  auto depleted = Usable();
  depleted.is_traffic_depleted = true;
  auto other = Usable();
  other.is_available = false;
  auto expired_but_available = Usable();
  expired_but_available.is_expired = true;
  struct Case {
    const char* name;
    std::optional<SubscribeData> before;
    SubscribeData after;
    std::string debug;
  } cases[] = {
      {"first answer, unusable", std::nullopt, other, "InitialLoad"},
      {"same again", Usable(), Usable(), "NoChange"},
      {"expiry alone stays usable", Usable(), expired_but_available, "NoChange"},
      {"no plan wins over suspension", Usable(), no_plan, "BecameUnavailable(NoSubscription)"},
      {"suspension over expiry", Usable(), suspended, "BecameUnavailable(Suspended)"},
      {"expiry over depletion", Usable(), expired, "BecameUnavailable(Expired)"},
      {"depleted", Usable(), depleted, "BecameUnavailable(TrafficDepleted)"},
      {"other", Usable(), other, "BecameUnavailable(Other)"},
      {"unusable for another reason", depleted, suspended, "NoChange"},
      {"back", suspended, Usable(), "BecameAvailable"},
  };
  for (const auto& c : cases) {
    LockedAvailability s;
    if (c.before) AwaitVoid(HydrateFromCache(s, 1, *c.before));
    auto t = Await(ApplyPollSuccess(s, c.after));
    EXPECT_EQ(t.Debug(), c.debug) << c.name;
    auto snap = Await(ReadAvailabilitySnapshot(s));
    EXPECT_EQ(snap.data, c.after) << c.name;
    EXPECT_FALSE(snap.last_error) << c.name;
  }
}

TEST(AvailabilityState, FailuresKeepDataAndCount) {
  auto clock = std::make_shared<runtime::ManualClock>();
  clock->SetWall(std::chrono::system_clock::time_point(1'700'000'000'123ms));
  LockedAvailability s(clock);
  Await(ApplyPollSuccess(s, Usable()));
  for (int i = 0; i < 3; ++i) AwaitVoid(RecordPollFailure(s, "server 503: down " + std::to_string(i)));
  EXPECT_EQ(Await(ConsecutiveFailures(s)), 3u);
  auto snap = Await(ReadAvailabilitySnapshot(s));
  EXPECT_EQ(snap.data, Usable());
  EXPECT_EQ(snap.last_error, "server 503: down 2");
  EXPECT_EQ(snap.last_checked_at_ms, 1'700'000'000'123);
  Await(ApplyPollSuccess(s, Usable()));
  EXPECT_EQ(Await(ConsecutiveFailures(s)), 0u);
  EXPECT_FALSE(Await(ReadAvailabilitySnapshot(s)).last_error);

  s.value.consecutive_failures = std::numeric_limits<uint32_t>::max();
  AwaitVoid(RecordPollFailure(s, "x"));
  EXPECT_EQ(Await(ConsecutiveFailures(s)), std::numeric_limits<uint32_t>::max());

  // Hydration fills an empty state only.
  AwaitVoid(HydrateFromCache(s, 5, SubscribeData{}));
  EXPECT_EQ(Await(ReadAvailabilitySnapshot(s)).data, Usable());
  AwaitVoid(ResetAvailabilityState(s));
  EXPECT_EQ(Await(ReadAvailabilitySnapshot(s)), AvailabilitySnapshot{});
  AwaitVoid(HydrateFromCache(s, 5, SubscribeData{}));
  EXPECT_EQ(Await(ReadAvailabilitySnapshot(s)).last_checked_at_ms, 5);
}

TEST(AvailabilityState, FlagChangesQueueOneManual) {
  AvailabilityHandle h(nullptr);
  AwaitVoid(SetKernelRunning(h, true));  // no watchdog: nothing to queue into
  auto [tx, rx] = runtime::MakeChannel<WatchdogTrigger>(8);
  h.watchdog.emplace(WatchdogHandle{std::move(tx), {}});
  AwaitVoid(SetKernelRunning(h, true));
  EXPECT_FALSE(rx.TryReceiveNow());
  AwaitVoid(SetKernelRunning(h, false));
  AwaitVoid(SetPushConnected(h, true));
  AwaitVoid(SetPushConnected(h, true));
  EXPECT_EQ(rx.TryReceiveNow(), WatchdogTrigger::Manual);
  EXPECT_EQ(rx.TryReceiveNow(), WatchdogTrigger::Manual);
  EXPECT_FALSE(rx.TryReceiveNow());
}

class FixedRandom : public runtime::RandomSource {
 public:
  explicit FixedRandom(std::optional<uint64_t> v) : v_(v) {}
  bool Fill(void* buf, size_t len) override {
    if (!v_) return false;
    std::memcpy(buf, &*v_, std::min(len, sizeof *v_));
    return true;
  }

 private:
  std::optional<uint64_t> v_;
};

SubscribeData Used(int64_t used, int64_t quota) {
  SubscribeData d;
  d.u = used;
  d.quota_bytes = quota;
  return d;
}

TEST(PollSchedule, Tiers) {
  struct Case {
    std::optional<SubscribeData> data;
    bool running, push;
    int64_t base;
  } cases[] = {
      {Used(95, 100), false, false, 300},
      {Used(95, 100), false, true, 900},
      {Used(95, 100), true, false, 30},
      {Used(80, 100), true, false, 60},
      {Used(7999, 10000), true, false, 300},
      {Used(85, 100), true, true, 180},
      {Used(95, 100), true, true, 60},
      {Used(50, 0), true, false, 300},
      {Used(-500, 100), true, false, 300},
      {Used(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()), true, false, 30},
      {std::nullopt, true, true, 900},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseInterval(c.data, c.running, c.push).count(), c.base)
        << (c.data ? c.data->u : -1) << "/" << (c.data ? c.data->quota_bytes : -1) << " " << c.running << c.push;
  }
  // Saturating sums: a huge temporary allowance is no overflow.
  auto d = Used(1, std::numeric_limits<int64_t>::max());
  d.temp_quota_bytes = 5;
  EXPECT_EQ(BaseInterval(d, true, false).count(), 300);
}

TEST(PollSchedule, JitterClampAndFloor) {
  FixedRandom lowest(0), highest(std::numeric_limits<uint64_t>::max()), middle(uint64_t{1} << 63), broken(std::nullopt);
  EXPECT_EQ(ShapeInterval(30s, std::nullopt, 0, lowest, 0), 24s);
  EXPECT_EQ(ShapeInterval(30s, std::nullopt, 0, highest, 0), 36s);
  EXPECT_EQ(ShapeInterval(30s, std::nullopt, 0, middle, 0), 30s);
  EXPECT_EQ(ShapeInterval(300s, std::nullopt, 0, broken, 0), 300s);
  runtime::SystemRandom();
  for (int i = 0; i < 50; ++i) {
    auto v = ShapeInterval(30s, std::nullopt, 0, *runtime::SystemRandom(), 0);
    EXPECT_GE(v, 24s);
    EXPECT_LE(v, 36s);
  }

  SubscribeData s;
  s.is_suspend = true;
  const int64_t now = 1'700'000'000;
  auto clamp = [&](std::optional<int64_t> at, bool suspended, uint32_t failures) {
    s.recovery_at = at;
    s.is_suspend = suspended;
    return ShapeInterval(300s, s, failures, broken, now);
  };
  EXPECT_EQ(clamp(now + 100, true, 0), 103s);
  EXPECT_EQ(clamp(now + 2, true, 0), 5s);
  EXPECT_EQ(clamp(now - 50, true, 0), 5s);
  EXPECT_EQ(clamp(now + 100, false, 0), 300s);
  EXPECT_EQ(clamp(std::nullopt, true, 0), 300s);
  EXPECT_EQ(clamp(-1, true, 0), 300s);
  EXPECT_EQ(clamp(std::numeric_limits<int64_t>::max(), true, 0), 300s);
  // The floor comes after the clamp and can undo it.
  EXPECT_EQ(clamp(now + 2, true, 1), 60s);
  EXPECT_EQ(clamp(now + 2, true, 2), 120s);
  EXPECT_EQ(clamp(now + 2, true, 4), 480s);
  EXPECT_EQ(clamp(now + 2, true, 5), 900s);
  EXPECT_EQ(clamp(now + 2, true, std::numeric_limits<uint32_t>::max()), 900s);
  EXPECT_EQ(ShapeInterval(900s, std::nullopt, 1, highest, 0), 1080s);
}

}  // namespace
}  // namespace tamrix::subscription
