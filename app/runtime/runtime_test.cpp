#include "app/runtime/runtime.h"
#include "app/runtime/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <stdexcept>

namespace tamrix::runtime {
namespace {

using namespace std::chrono_literals;

// Runs the task on the runtime and waits for its value on the test thread.
template <typename T>
T BlockOn(Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.Executor(), std::move(task), [&p](std::exception_ptr ep, T v) {
    if (ep) {
      p.set_exception(ep);
    } else {
      p.set_value(std::move(v));
    }
  });
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, IsMultiThreaded) {
  Runtime rt(3, 2);
  EXPECT_EQ(rt.Threads(), 3u);
  Runtime def;
  EXPECT_GE(def.Threads(), 2u);
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeThreads) {
  Runtime rt(2, 2);
  auto task = [](Runtime* rt) -> asio::awaitable<int> {
    auto here = std::this_thread::get_id();
    auto there = co_await rt->SpawnBlocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(here, there);
    int v = co_await rt->SpawnBlocking([] {
      std::this_thread::sleep_for(20ms);
      return 42;
    });
    co_return v;
  };
  EXPECT_EQ(BlockOn(rt, task(&rt)), 42);
  auto failing = [](Runtime* rt) -> asio::awaitable<int> {
    co_return co_await rt->SpawnBlocking([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(BlockOn(rt, failing(&rt)), std::runtime_error);
}

TEST(TaskHandle, AbortEndsATaskAtItsNextAwait) {
  Runtime rt(2, 1);
  std::atomic<bool> reached_end{false};
  auto body = [](std::atomic<bool>* end) -> asio::awaitable<void> {
    co_await Sleep(60s);
    *end = true;
  };
  auto h = rt.SpawnAbortable(body(&reached_end), "sleeper");
  EXPECT_FALSE(h.IsFinished());
  h.Abort();
  auto join = [](TaskHandle h) -> asio::awaitable<int> {
    co_await h.Join();
    co_return 0;
  };
  BlockOn(rt, join(h));
  EXPECT_TRUE(h.IsFinished());
  EXPECT_TRUE(h.WasAborted());
  EXPECT_FALSE(reached_end);
  // Aborting a finished task does nothing.
  h.Abort();
}

TEST(TaskHandle, JoinWaitsForNormalEnd) {
  Runtime rt(2, 1);
  auto body = []() -> asio::awaitable<void> { co_await Sleep(20ms); };
  auto h = rt.SpawnAbortable(body(), "short");
  auto join = [](TaskHandle h) -> asio::awaitable<int> {
    co_await h.Join();
    co_return 0;
  };
  BlockOn(rt, join(h));
  EXPECT_TRUE(h.IsFinished());
  EXPECT_FALSE(h.WasAborted());
}

TEST(TaskSet, AbortAllAndDestructionEndEveryTask) {
  Runtime rt(2, 1);
  std::atomic<int> ended{0};
  auto body = [](std::atomic<int>* ended) -> asio::awaitable<void> {
    struct Count {
      std::atomic<int>* n;
      ~Count() { ++*n; }
    } c{ended};
    co_await Sleep(60s);
  };
  {
    TaskSet set(rt.Executor());
    for (int i = 0; i < 5; ++i) set.Spawn(body(&ended), "member");
    EXPECT_EQ(set.Running(), 5u);
  }
  for (int i = 0; i < 200 && ended < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, 5);
}

TEST(Watch, ReceiversSeeTheLatestValueOnly) {
  Runtime rt(2, 1);
  WatchSender<int> tx(0);
  auto rx = tx.Subscribe();
  EXPECT_FALSE(rx.HasChanged());
  tx.Send(1);
  tx.Send(2);
  EXPECT_TRUE(rx.HasChanged());
  auto next = [](WatchReceiver<int> rx) -> asio::awaitable<int> {
    bool ok = co_await rx.Changed();
    EXPECT_TRUE(ok);
    co_return rx.Borrow();
  };
  EXPECT_EQ(BlockOn(rt, next(rx)), 2);  // the intermediate 1 is never queued
  // A waiting receiver is woken by the next send.
  auto later = [](WatchReceiver<int> rx) -> asio::awaitable<int> {
    rx.BorrowAndUpdate();
    co_await rx.Changed();
    co_return rx.Borrow();
  };
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    tx.Send(7);
  });
  EXPECT_EQ(BlockOn(rt, later(rx)), 7);
  sender.join();
}

TEST(Watch, ClosedWhenTheSenderGoes) {
  Runtime rt(2, 1);
  auto tx = std::make_unique<WatchSender<std::string>>("stopped");
  auto rx = tx->Subscribe();
  tx.reset();
  auto wait = [](WatchReceiver<std::string> rx) -> asio::awaitable<bool> { co_return co_await rx.Changed(); };
  EXPECT_FALSE(BlockOn(rt, wait(rx)));
  EXPECT_EQ(rx.Borrow(), "stopped");
}

}  // namespace
}  // namespace tamrix::runtime
