#include "core/common/runtime/sync.h"

#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <thread>

namespace veltrane::runtime {
namespace {

// A bounded queue on the async mutex and two conditions: producers wait
// for room, the consumer for items, across two workers. Nothing is lost,
// duplicated or reordered, and no thread ever blocks on the lock.
TEST(AsyncCondition, BoundedQueueAcrossWorkers) {
  Workers w(2);
  w.Start();
  struct Shared {
    AsyncMutex mu;
    AsyncCondition pushed, popped;
    std::deque<int> q;
  } s;
  constexpr int kItems = 2000, kLimit = 3;
  auto producer = [](Shared& s, int from, int to) -> asio::awaitable<void> {
    for (int i = from; i < to; i++) {
      co_await s.mu.Lock();
      while (s.q.size() >= kLimit) {
        auto ec = co_await s.popped.Wait(s.mu);
        if (ec) co_return;
      }
      s.q.push_back(i);
      s.pushed.NotifyAll();
      s.mu.Unlock();
    }
  };
  std::vector<int> got;
  auto consumer = [](Shared& s, std::vector<int>& got) -> asio::awaitable<void> {
    while (got.size() < kItems) {
      co_await s.mu.Lock();
      while (s.q.empty()) {
        auto ec = co_await s.pushed.Wait(s.mu);
        if (ec) co_return;
      }
      got.push_back(s.q.front());
      s.q.pop_front();
      s.popped.NotifyOne();
      s.mu.Unlock();
    }
  };
  AsyncEvent done;
  asio::co_spawn(w.At(0), producer(s, 0, kItems), asio::detached);
  asio::co_spawn(w.At(1), consumer(s, got), [&](std::exception_ptr) { done.Set(); });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  ASSERT_EQ(got.size(), size_t(kItems));
  for (int i = 0; i < kItems; i++) ASSERT_EQ(got[i], i);
  w.Stop();
  w.Join();
}

// A waiter whose wait is cancelled returns without the mutex, so the
// mutex is free for others at once.
TEST(AsyncCondition, CancelledWaitDoesNotHoldTheMutex) {
  asio::io_context io;
  AsyncMutex mu;
  AsyncCondition cond;
  asio::cancellation_signal sig;
  std::error_code got;
  bool finished = false;
  auto waiter = [](AsyncMutex& mu, AsyncCondition& cond, std::error_code& got) -> asio::awaitable<void> {
    co_await mu.Lock();
    got = co_await cond.Wait(mu);
  };
  asio::co_spawn(io, waiter(mu, cond, got), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) {
                   finished = true;
                 }));
  io.poll();
  EXPECT_TRUE(mu.TryLock());  // released while waiting
  mu.Unlock();
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(finished);
  EXPECT_EQ(got, std::errc::operation_canceled);
  EXPECT_TRUE(mu.TryLock());
}

// A notification before anyone waits is not kept.
TEST(AsyncCondition, NotifyReachesOnlyRegisteredWaiters) {
  asio::io_context io;
  AsyncMutex mu;
  AsyncCondition cond;
  cond.NotifyAll();
  bool woke = false;
  auto waiter = [](AsyncMutex& mu, AsyncCondition& cond, bool& woke) -> asio::awaitable<void> {
    co_await mu.Lock();
    auto ec = co_await cond.Wait(mu);
    woke = !ec;
    mu.Unlock();
  };
  asio::co_spawn(io, waiter(mu, cond, woke), asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  cond.NotifyOne();
  io.poll();
  EXPECT_TRUE(woke);
}

// A Waker may be released on another thread after its executor's context
// is gone, its last wait destroyed with that context: neither touches the
// context (under the sanitizers a timer kept in the Waker would).
TEST(Waker, OutlivesItsContext) {
  std::shared_ptr<Waker> waiting, idle;
  {
    asio::io_context io;
    waiting = std::make_shared<Waker>(io.get_executor());
    idle = std::make_shared<Waker>(io.get_executor());
    asio::co_spawn(
        io, [](std::shared_ptr<Waker> w) -> asio::awaitable<void> { co_await w->Wait(); }(waiting), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(io.stopped());
  }
  std::thread([&] {
    waiting.reset();
    idle.reset();
  }).join();
}

// A wake before the wait is kept; one during it ends it.
TEST(Waker, WakeBeforeAndDuringAWait) {
  asio::io_context io;
  auto w = std::make_shared<Waker>(io.get_executor());
  int woken = 0;
  w->Wake();
  asio::co_spawn(
      io,
      [](std::shared_ptr<Waker> w, int* n) -> asio::awaitable<void> {
        for (int i = 0; i < 2; i++) {
          auto ec = co_await w->Wait();
          if (!ec) ++*n;
        }
      }(w, &woken),
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken, 1);
  std::thread([&] { w->Wake(); }).join();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace veltrane::runtime
