#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sched.h>

#include <future>
#include <thread>

namespace veltrane::runtime {
namespace {

TEST(Workers, SpreadsAndRunsTasks) {
  Workers w(3);
  w.Start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 30; ++i) {
    asio::post(w.Next(), [&] { ran++; });
  }
  for (int i = 0; i < 200 && ran < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 30);
  w.Stop();
  w.Join();
}

// The default size follows the affinity mask, so a pinned engine gets as
// many workers as CPUs it may use.
TEST(Workers, DefaultSizeFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two CPUs";
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  size_t pinned = Workers().Size();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(Workers().Size(), static_cast<size_t>(CPU_COUNT(&saved)));
}

TEST(Workers, ThreadsAreNamedAndHaveTheirOwnSlots) {
  Workers w(2);
  w.Start();
  std::promise<std::pair<std::string, size_t>> p0, p1;
  auto probe = [](std::promise<std::pair<std::string, size_t>>* p) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    p->set_value({name, ThreadSlot()});
  };
  asio::post(w.At(0), [&] { probe(&p0); });
  asio::post(w.At(1), [&] { probe(&p1); });
  auto a = p0.get_future().get(), b = p1.get_future().get();
  EXPECT_EQ(a, (std::pair<std::string, size_t>{"worker-0", 0}));
  EXPECT_EQ(b, (std::pair<std::string, size_t>{"worker-1", 1}));
  // Other threads never take a worker's slot.
  EXPECT_GE(ThreadSlot(), 2u);
  w.Stop();
  w.Join();
}

TEST(AsyncEvent, WakesWaitersOnOtherThreads) {
  Workers w(2);
  w.Start();
  AsyncEvent ev, done;
  std::atomic<int> woke{0};
  auto waiter = [](AsyncEvent& ev, AsyncEvent& done, std::atomic<int>& woke) -> asio::awaitable<void> {
    auto ec = co_await ev.Wait();
    if (!ec && ++woke == 4) done.Set();
  };
  for (int i = 0; i < 4; ++i) Spawn(w.Next(), waiter(ev, done, woke));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  ev.Set();
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(woke.load(), 4);
  w.Stop();
  w.Join();
}

TEST(AsyncEvent, CancelledWaitReturnsAborted) {
  asio::io_context io;
  AsyncEvent ev;
  asio::cancellation_signal sig;
  std::error_code got;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await ev.Wait(); },
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { finished = true; }));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(got == std::errc::operation_canceled);
}

TEST(Spawn, ReportsEscapedExceptions) {
  asio::io_context io;
  std::string seen;
  SetFailureHook([&](const std::string& name, const std::string& what) { seen = name + ": " + what; });
  auto boom = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  Spawn(io.get_executor(), boom(), "worker");
  io.run();
  SetFailureHook({});
  EXPECT_EQ(seen, "worker: boom");
}

// A task left on the last worker holds a guard that posts to the first one
// as it goes, as an HTTP/2 stream posts its close to its session's worker.
// The first context is still there when the post comes, and the posted
// handler goes with it, unrun.
TEST(Workers, TasksLeftAtTheEndMayPostToAnotherWorker) {
  struct PostsOnClose {
    asio::any_io_executor to;
    std::shared_ptr<int> payload;
    std::shared_ptr<std::atomic<bool>> ran;
    ~PostsOnClose() {
      if (to) asio::post(to, [p = payload, r = ran] { *r = true; });
    }
  };
  auto waiter = [](std::shared_ptr<PostsOnClose> g) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> gone = payload;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Workers w(3);
    auto started = std::make_shared<std::promise<void>>();
    auto g = std::make_shared<PostsOnClose>();
    g->to = w.At(0);
    g->payload = std::move(payload);
    g->ran = ran;
    w.Start();
    asio::co_spawn(w.At(2), waiter(std::move(g)), asio::detached);
    asio::post(w.At(2), [started] { started->set_value(); });
    started->get_future().wait();
    w.Stop();
    w.Join();
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(*ran);
}

// RunCo's time limit ends the wait with its message; the task stays on io,
// and a later run of io finishes it without touching the returned frame.
TEST(RunCo, TimeOutLeavesTheTaskHarmlessOnIo) {
  asio::io_context io;
  asio::steady_timer gate(io, std::chrono::hours(1));
  auto slow = [](asio::steady_timer& t) -> asio::awaitable<std::string> {
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::string(64, 'r');
  };
  std::string what;
  try {
    testing::RunCo(io, slow(gate), std::chrono::seconds(1));
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "coroutine did not finish in time (1 s)");
  gate.cancel();
  EXPECT_GE(io.run(), 1u);
  // The next task on the same io is unaffected.
  auto quick = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(testing::RunCo(io, quick()), 42);
}

}  // namespace
}  // namespace veltrane::runtime
