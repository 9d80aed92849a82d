#include "core/common/singleflight/singleflight.h"

#include "core/testing/async.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <barrier>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrane::singleflight {
namespace {

using namespace std::chrono_literals;

// A blocking function that holds its call open until released.
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  std::atomic<int> runs{0};
  auto Fn(int v) {
    return [this, v]() -> veltrane::Result<int> {
      runs++;
      started = true;
      while (!open) std::this_thread::yield();
      return v;
    };
  }
  void AwaitStart() {
    while (!started) std::this_thread::yield();
  }
};

// Coroutine functions for DoChan.
struct Co {
  runtime::AsyncEvent gate;
  int runs = 0;
  static asio::awaitable<veltrane::Result<int>> Gated(Co* c, int v) {
    ++c->runs;
    co_await c->gate.Wait();
    co_return v;
  }
  static asio::awaitable<veltrane::Result<int>> Quick(Co* c, int v) {
    ++c->runs;
    co_return v;
  }
};

template <typename T>
Result<T> Must(const std::shared_ptr<Chan<T>>& ch) {
  auto r = ch->TryRecv();
  if (!r) throw std::runtime_error("no result yet");
  return *r;
}

TEST(Group, ConcurrentDoRunsOnce) {
  Group<int> g(true);  // late arrivals get the kept result, so one run is certain
  std::atomic<int> runs{0};
  std::barrier start(10);
  std::vector<std::tuple<int, Error, bool>> got(10);
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = g.Do("geoip:cn", [&]() -> veltrane::Result<int> {
        runs++;
        std::this_thread::sleep_for(20ms);
        return 86;
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  int unshared = 0;
  for (auto& [v, e, shared] : got) {
    EXPECT_EQ(v, 86);
    EXPECT_FALSE(e);
    unshared += shared ? 0 : 1;
  }
  EXPECT_LE(unshared, 1);
}

TEST(Group, RunnerIsSharedWhenSomeoneJoined) {
  asio::io_context io;
  Group<int> g;
  Gate gate;
  std::tuple<int, Error, bool> a;
  std::thread runner([&] { a = g.Do("q", gate.Fn(7)); });
  gate.AwaitStart();
  Co co;
  auto ch = g.DoChan(io.get_executor(), "q", [&co] { return Co::Quick(&co, 99); });
  EXPECT_FALSE(ch->TryRecv());
  gate.open = true;
  runner.join();
  EXPECT_EQ(a, std::make_tuple(7, Error{}, true));
  auto r = Must(ch);
  EXPECT_EQ(r.Val, 7);
  EXPECT_TRUE(r.Shared);
  EXPECT_EQ(co.runs, 0);
  // Alone, the runner is not shared.
  EXPECT_EQ(g.Do("q", []() -> veltrane::Result<int> { return 8; }), std::make_tuple(8, Error{}, false));
}

TEST(Group, FinishedCallsAreKeptOnlyByAKeepingGroup) {
  const Error bad = Error::New("no such list");
  struct Case {
    bool keep;
    bool fail;
  };
  for (const Case& k : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "keep " << k.keep << " fail " << k.fail);
    Group<int> g(k.keep);
    int runs = 0;
    auto fn = [&]() -> veltrane::Result<int> {
      ++runs;
      if (k.fail) return bad;
      return runs;
    };
    auto [v1, e1, s1] = g.Do("cn", fn);
    auto [v2, e2, s2] = g.Do("cn", fn);
    EXPECT_FALSE(s1);
    EXPECT_EQ(runs, k.keep ? 1 : 2);
    EXPECT_EQ(s2, k.keep);  // a kept result is shared, errors included
    EXPECT_EQ(e2.Is(bad), k.fail);
    if (!k.fail) {
      EXPECT_EQ(v2, k.keep ? 1 : 2);
    }
    // Forget makes the next request run again.
    g.Forget("cn");
    g.Do("cn", fn);
    EXPECT_EQ(runs, k.keep ? 2 : 3);
  }
}

TEST(Group, ResetMakesEveryKeyRunAgain) {
  Group<std::string> g(true);
  int runs = 0;
  auto fn = [&]() -> veltrane::Result<std::string> { return std::to_string(++runs); };
  g.Do("a", fn);
  g.Do("b", fn);
  g.Do("a", fn);
  EXPECT_EQ(runs, 2);
  g.Reset();
  EXPECT_EQ(std::get<0>(g.Do("a", fn)), "3");
  EXPECT_EQ(std::get<0>(g.Do("b", fn)), "4");
}

TEST(Group, ForgetDuringARunLeavesTheNewCallAlone) {
  asio::io_context io;
  Group<int> g;
  Gate gate;
  Co co;
  std::tuple<int, Error, bool> a;
  std::thread runner([&] { a = g.Do("k", gate.Fn(1)); });
  gate.AwaitStart();
  g.Forget("k");
  auto b = g.DoChan(io.get_executor(), "k", [&co] { return Co::Gated(&co, 2); });  // a new call
  io.poll();
  EXPECT_EQ(co.runs, 1);
  gate.open = true;
  runner.join();
  EXPECT_EQ(a, std::make_tuple(1, Error{}, false));  // the old call finished for its waiter
  // Its end did not remove the new call: another request joins it.
  auto c = g.DoChan(io.get_executor(), "k", [&co] { return Co::Quick(&co, 3); });
  co.gate.Set();
  io.run();
  EXPECT_EQ(co.runs, 1);
  EXPECT_EQ(Must(b).Val, 2);
  EXPECT_EQ(Must(c).Val, 2);
  EXPECT_TRUE(Must(c).Shared);
}

TEST(Group, DoChanOnAKeepingGroupAnswersFromTheKeptResult) {
  asio::io_context io;
  Group<int> g(true);
  Co co;
  auto first = g.DoChan(io.get_executor(), "site", [&co] { return Co::Quick(&co, 5); });
  io.run();
  EXPECT_EQ(Must(first).Val, 5);
  EXPECT_FALSE(Must(first).Shared);
  // Later requests of every kind get the kept result at once.
  auto later = g.DoChan(io.get_executor(), "site", [&co] { return Co::Quick(&co, 6); });
  auto r = Must(later);
  EXPECT_EQ(r.Val, 5);
  EXPECT_TRUE(r.Shared);
  EXPECT_EQ(g.Do("site", []() -> veltrane::Result<int> { return 7; }), std::make_tuple(5, Error{}, true));
  EXPECT_EQ(co.runs, 1);
  // And through Recv, as a caller would wait.
  io.restart();
  auto got = testing::RunCo(io, later->Recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Val, 5);
}

TEST(Group, SubscriberThatGivesUpDoesNotBlockTheCall) {
  asio::io_context io;
  Group<int> g;
  Co co;
  auto a = g.DoChan(io.get_executor(), "q", [&co] { return Co::Gated(&co, 9); });
  auto b = g.DoChan(io.get_executor(), "q", [&co] { return Co::Quick(&co, 0); });
  asio::cancellation_signal sig;
  std::optional<std::optional<Result<int>>> gaveUp;
  auto wait = [](std::shared_ptr<Chan<int>> ch,
                 std::optional<std::optional<Result<int>>>* out) -> asio::awaitable<void> {
    *out = co_await ch->Recv();
  };
  asio::co_spawn(io, wait(a, &gaveUp), asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(gaveUp);
  EXPECT_FALSE(*gaveUp);  // the wait ended without a result
  co.gate.Set();
  io.run();
  EXPECT_EQ(Must(a).Val, 9);
  EXPECT_EQ(Must(b).Val, 9);
  EXPECT_TRUE(Must(b).Shared);
}

// DoAwait runs the call in the awaiting task itself; a DoChan and another
// DoAwait for the key join it, and a thrown failure reaches them as an
// error.
TEST(Group, DoAwaitRunsTheCallInTheCallersTask) {
  struct Case {
    const char* what;
    bool fails;
  };
  for (const Case& c : {Case{"a value", false}, Case{"a thrown failure", true}}) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Group<int> g;
    Co co;
    auto body = [&co, &c]() -> asio::awaitable<veltrane::Result<int>> {
      auto v = co_await Co::Gated(&co, 4);
      if (c.fails) throw std::runtime_error("boom");
      co_return v;
    };
    std::optional<Result<int>> first, joined;
    auto await = [&g](auto fn, std::optional<Result<int>>* out) -> asio::awaitable<void> {
      *out = co_await g.DoAwait("k", std::move(fn));
    };
    asio::co_spawn(io, await(body, &first), asio::detached);
    io.poll();
    EXPECT_EQ(co.runs, 1);
    auto ch = g.DoChan(io.get_executor(), "k", [&co] { return Co::Quick(&co, 5); });
    asio::co_spawn(io, await([&co] { return Co::Quick(&co, 6); }, &joined), asio::detached);
    io.poll();
    EXPECT_FALSE(first);
    EXPECT_FALSE(ch->TryRecv());
    co.gate.Set();
    io.run();
    EXPECT_EQ(co.runs, 1) << "a joined request ran its own function";
    ASSERT_TRUE(first);
    ASSERT_TRUE(joined);
    for (const Result<int>& r : {*first, *joined, Must(ch)}) {
      EXPECT_TRUE(r.Shared);
      if (c.fails) {
        EXPECT_EQ(r.Err.Message().rfind("boom\n\n", 0), 0u) << r.Err.Message();
      } else {
        EXPECT_FALSE(r.Err);
        EXPECT_EQ(r.Val, 4);
      }
    }
    // Alone, the call is not shared, and the next request runs again.
    std::optional<Result<int>> alone;
    asio::co_spawn(io, await([&co] { return Co::Quick(&co, 7); }, &alone), asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->Val, 7);
    EXPECT_FALSE(alone->Shared);
  }
}

TEST(Group, ThrownFailureReachesEveryDoRequester) {
  Group<int> g(true);
  Gate gate;
  auto boom = [&]() -> veltrane::Result<int> {
    gate.runs++;
    gate.started = true;
    while (!gate.open) std::this_thread::yield();
    throw std::runtime_error("boom");
  };
  auto expectPanic = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no failure raised";
    } catch (const PanicError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("boom\n\n", 0), 0u) << what;
      EXPECT_EQ(what.substr(6), e.Stack());
      EXPECT_THROW(std::rethrow_exception(e.Unwrap()), std::runtime_error);
    }
  };
  std::thread runner([&] { expectPanic([&] { g.Do("x", boom); }); });
  gate.AwaitStart();
  // Joins the run or, arriving late, meets the kept failure: either way it
  // receives the failure, and its own function never runs.
  std::thread waiter([&] { expectPanic([&] { g.Do("x", boom); }); });
  gate.open = true;
  runner.join();
  waiter.join();
  expectPanic([&] { g.Do("x", boom); });
  EXPECT_EQ(gate.runs.load(), 1);
  // A queue subscriber receives the failure as an error with the same text.
  asio::io_context io;
  auto ch = g.DoChan(io.get_executor(), "x", []() -> asio::awaitable<veltrane::Result<int>> { co_return 0; });
  EXPECT_EQ(Must(ch).Err.Message().rfind("boom\n\n", 0), 0u);
}

asio::awaitable<veltrane::Result<std::string>> Value(std::string key) { co_return "v" + key; }

TEST(GroupStress, EightThreads) {
  runtime::Workers workers(2);
  workers.Start();
  Group<std::string> plain;
  Group<std::string> keeping(true);
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; ++i) {
        const std::string key = fmt::format("k{}", rng() % 16);
        const int r = rng() % 100;
        if (r < 45) {
          auto [v, e, shared] = plain.Do(key, [&]() -> veltrane::Result<std::string> {
            runs++;
            std::this_thread::yield();
            return "v" + key;
          });
          if (v != "v" + key) ADD_FAILURE() << v;
        } else if (r < 75) {
          auto [v, e, shared] = keeping.Do(key, [&]() -> veltrane::Result<std::string> { return "v" + key; });
          if (v != "v" + key) ADD_FAILURE() << v;
        } else if (r < 95) {
          auto ch = plain.DoChan(workers.Next(), key, [key] { return Value(key); });
          std::optional<Result<std::string>> got;
          while (!(got = ch->TryRecv())) std::this_thread::yield();
          if (got->Val != "v" + key) ADD_FAILURE() << got->Val;
        } else if (r < 98) {
          keeping.Forget(key);
        } else {
          keeping.Reset();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  workers.Stop();
  workers.Join();
  EXPECT_GT(runs.load(), 0);
}

}  // namespace
}  // namespace veltrane::singleflight
