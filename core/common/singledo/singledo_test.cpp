#include "core/common/singledo/singledo.h"

#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace veltrane::singledo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(1'000'000'000);
  std::function<Clock::time_point()> Fn() const {
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void Advance(Clock::duration d) { ticks->fetch_add(d.count()); }
};

TEST(Single, OutcomeIsReusedStrictlyWithinTheWindow) {
  struct Case {
    Clock::duration after;
    bool fail;
    bool reran;
  };
  const Error boom = Error::New("boom");
  for (const Case& k :
       {Case{0ms, false, false}, Case{500ms, false, false}, Case{999ms, false, false}, Case{1000ms, false, true},
        Case{1500ms, false, true}, Case{500ms, true, false}, Case{1000ms, true, true}}) {
    SCOPED_TRACE(::testing::Message() << k.after.count() << (k.fail ? " failing" : ""));
    FakeClock clock;
    Single<int> s(1s, clock.Fn());
    int runs = 0;
    auto fn = [&]() -> Result<int> {
      ++runs;
      if (k.fail) return boom;
      return runs * 10;
    };
    auto [v1, e1, sh1] = s.Do(fn);
    EXPECT_FALSE(sh1);
    clock.Advance(k.after);
    auto [v2, e2, sh2] = s.Do(fn);
    EXPECT_EQ(runs, k.reran ? 2 : 1);
    EXPECT_EQ(sh2, !k.reran);
    if (k.fail) {
      EXPECT_EQ(v2, 0);
      EXPECT_TRUE(e2.Is(boom));  // a failure is handed out again like a success
    } else {
      EXPECT_FALSE(e2);
      EXPECT_EQ(v2, k.reran ? 20 : 10);
    }
  }
}

TEST(Single, ZeroWaitNeverReusesAFinishedOutcome) {
  FakeClock clock;
  Single<int> s(0s, clock.Fn());
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    auto [v, e, shared] = s.Do([&]() -> Result<int> { return ++runs; });
    EXPECT_EQ(v, i + 1);
    EXPECT_FALSE(shared);
  }
}

// Coroutines on one thread: a gate holds the first run open while others
// arrive, so who joins what is fully determined.
struct AsyncFixture {
  asio::io_context io;
  FakeClock clock;
  runtime::AsyncEvent gate;
  int runs = 0;

  static asio::awaitable<Result<int>> Gated(AsyncFixture* f, int value) {
    ++f->runs;
    co_await f->gate.Wait();
    co_return value;
  }
  static asio::awaitable<Result<int>> Quick(AsyncFixture* f, int value) {
    ++f->runs;
    co_return value;
  }
  template <typename Fn>
  void Spawn(Single<int>& s, Fn fn, std::optional<Single<int>::Outcome>& out) {
    asio::co_spawn(io, s.DoAsync(std::move(fn)), [&out](std::exception_ptr ep, Single<int>::Outcome o) {
      if (ep) std::rethrow_exception(ep);
      out = std::move(o);
    });
  }
};

TEST(Single, CallersDuringARunShareIt) {
  AsyncFixture f;
  Single<int> s(0s, f.clock.Fn());  // no caching: only sharing a run in progress
  std::optional<Single<int>::Outcome> a, b, c;
  f.Spawn(
      s, [&f] { return AsyncFixture::Gated(&f, 7); }, a);
  f.Spawn(
      s, [&f] { return AsyncFixture::Quick(&f, 8); }, b);
  f.io.poll();  // a waits at the gate, b waits for a's run
  EXPECT_FALSE(a || b);
  f.gate.Set();
  f.io.run();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::make_tuple(7, Error{}, false));
  EXPECT_EQ(*b, std::make_tuple(7, Error{}, true));
  EXPECT_EQ(f.runs, 1);
  // Afterwards, with no window, a new call runs again.
  f.io.restart();
  f.Spawn(
      s, [&f] { return AsyncFixture::Quick(&f, 9); }, c);
  f.io.run();
  EXPECT_EQ(*c, std::make_tuple(9, Error{}, false));
}

TEST(Single, ResetDuringARun) {
  AsyncFixture f;
  Single<int> s(1h, f.clock.Fn());
  std::optional<Single<int>::Outcome> a, b, c;
  f.Spawn(
      s, [&f] { return AsyncFixture::Gated(&f, 1); }, a);
  f.Spawn(
      s, [&f] { return AsyncFixture::Quick(&f, 99); }, b);  // joins a's run
  f.io.poll();
  s.Reset();
  f.Spawn(
      s, [&f] { return AsyncFixture::Quick(&f, 2); }, c);  // a new run at once
  f.io.poll();
  EXPECT_TRUE(c);
  EXPECT_FALSE(a || b);
  f.gate.Set();
  f.io.run();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, std::make_tuple(1, Error{}, false));
  EXPECT_EQ(*b, std::make_tuple(1, Error{}, true));  // the waiter keeps the old run's outcome
  EXPECT_EQ(*c, std::make_tuple(2, Error{}, false));
  EXPECT_EQ(f.runs, 2);
  // The old run was not cached; the new one was.
  auto [v, e, shared] = s.Do([]() -> Result<int> { return 3; });
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(shared);
}

TEST(Single, CancelledWaiterGivesUp) {
  AsyncFixture f;
  Single<int> s(0s, f.clock.Fn());
  std::optional<Single<int>::Outcome> a;
  f.Spawn(
      s, [&f] { return AsyncFixture::Gated(&f, 5); }, a);
  asio::cancellation_signal sig;
  std::optional<Single<int>::Outcome> b;
  asio::co_spawn(f.io, s.DoAsync([&f] { return AsyncFixture::Quick(&f, 6); }),
                 asio::bind_cancellation_slot(sig.slot(), [&b](std::exception_ptr, Single<int>::Outcome o) { b = o; }));
  f.io.poll();
  EXPECT_FALSE(b);
  sig.emit(asio::cancellation_type::terminal);
  f.io.run_for(200ms);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::get<1>(*b).Code() == std::errc::operation_canceled);
  EXPECT_FALSE(a);
  f.gate.Set();
  f.io.restart();
  f.io.run();
  EXPECT_EQ(*a, std::make_tuple(5, Error{}, false));
}

TEST(Single, ThrownFailureReachesEveryoneAndIsNotCached) {
  AsyncFixture f;
  Single<int> s(1h, f.clock.Fn());
  auto crash = [](AsyncFixture* f) -> asio::awaitable<Result<int>> {
    ++f->runs;
    co_await f->gate.Wait();
    throw std::runtime_error("crashed");
  };
  std::vector<std::string> seen;
  auto record = [&seen](std::exception_ptr ep, Single<int>::Outcome) {
    try {
      if (ep) std::rethrow_exception(ep);
      seen.push_back("no failure");
    } catch (const std::exception& e) {
      seen.push_back(e.what());
    }
  };
  asio::co_spawn(f.io, s.DoAsync([&f, crash] { return crash(&f); }), record);
  asio::co_spawn(f.io, s.DoAsync([&f] { return AsyncFixture::Quick(&f, 1); }), record);
  f.io.poll();
  EXPECT_TRUE(seen.empty());
  f.gate.Set();
  f.io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"crashed", "crashed"}));
  EXPECT_EQ(f.runs, 1);
  auto [v, e, shared] = s.Do([]() -> Result<int> { return 42; });
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(shared);
}

TEST(Single, BlockingCallersFromManyThreadsShareOneRun) {
  FakeClock clock;
  Single<std::shared_ptr<int>> s(1h, clock.Fn());
  std::atomic<int> runs{0};
  std::barrier start(8);
  std::vector<std::thread> ts;
  std::vector<Single<std::shared_ptr<int>>::Outcome> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = s.Do([&]() -> Result<std::shared_ptr<int>> {
        runs++;
        std::this_thread::sleep_for(20ms);
        return std::make_shared<int>(1);
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  int ran = 0;
  for (auto& [v, e, shared] : got) {
    EXPECT_EQ(v, std::get<0>(got[0]));
    ran += shared ? 0 : 1;
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace veltrane::singledo
