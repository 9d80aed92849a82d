#include "app/runtime/runtime.h"
#include "app/runtime/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>

namespace tamrix::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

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
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Many tasks on several threads increment a plain counter across awaits
// under the mutex; any overlap loses increments.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt(4, 1);
  AsyncMutex mu;
  int counter = 0;
  auto worker = [](AsyncMutex* mu, int* counter) -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mu->Lock();
      int v = *counter;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      *counter = v + 1;
    }
    co_return 0;
  };
  std::vector<std::future<int>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(std::async(std::launch::async, [&] { return BlockOn(rt, worker(&mu, &counter)); }));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, 1600);
  EXPECT_TRUE(mu.TryLock().has_value());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(1, 1);  // one thread, so arrival order is the spawn order
  auto test = []() -> asio::awaitable<std::vector<int>> {
    AsyncMutex mu;
    std::vector<int> order;
    auto first = co_await mu.Lock();
    auto ex = co_await asio::this_coro::executor;
    Notifier finished;
    int left = 3;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [](AsyncMutex* mu, std::vector<int>* order, int i, int* left, Notifier* n) -> asio::awaitable<void> {
            auto g = co_await mu->Lock();
            order->push_back(i);
            if (--*left == 0) n->Notify();
          }(&mu, &order, i, &left, &finished),
          asio::detached);
    }
    co_await Sleep(20ms);
    EXPECT_FALSE(mu.TryLock().has_value());  // waiters queue: no barging
    uint64_t seen = finished.Version();
    first.Release();
    co_await finished.WaitPast(seen);
    co_return order;
  };
  EXPECT_EQ(BlockOn(rt, test()), (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2, 1);
  auto test = []() -> asio::awaitable<bool> {
    AsyncMutex mu;
    auto held = co_await mu.Lock();
    // The lock wait loses the race against a timer and must not keep a place.
    auto r = co_await (mu.Lock() || Sleep(20ms));
    EXPECT_EQ(r.index(), 1u);
    held.Release();
    co_return mu.TryLock().has_value();
  };
  EXPECT_TRUE(BlockOn(rt, test()));
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
  Runtime rt(2, 1);
  auto test = []() -> asio::awaitable<std::vector<std::string>> {
    AsyncRwLock lock;
    std::vector<std::string> events;
    auto r1 = co_await lock.Read();
    auto r2 = lock.TryRead();
    EXPECT_TRUE(r2.has_value());  // readers share
    EXPECT_FALSE(lock.TryWrite().has_value());
    auto ex = co_await asio::this_coro::executor;
    Notifier done;
    asio::co_spawn(
        ex,
        [](AsyncRwLock* l, std::vector<std::string>* ev, Notifier* d) -> asio::awaitable<void> {
          auto w = co_await l->Write();
          ev->push_back("writer");
          d->Notify();
        }(&lock, &events, &done),
        asio::detached);
    co_await Sleep(20ms);
    EXPECT_FALSE(lock.TryRead().has_value());  // the queued writer comes first
    uint64_t seen = done.Version();
    r1.Release();
    r2->Release();
    co_await done.WaitPast(seen);
    auto r3 = co_await lock.Read();
    events.push_back("reader");
    co_return events;
  };
  EXPECT_EQ(BlockOn(rt, test()), (std::vector<std::string>{"writer", "reader"}));
}

TEST(Semaphore, BoundsConcurrency) {
  Runtime rt(4, 1);
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  auto worker = [](Semaphore* sem, std::atomic<int>* inside, std::atomic<int>* peak) -> asio::awaitable<int> {
    auto p = co_await sem->Acquire();
    int now = ++*inside;
    int old = peak->load();
    while (now > old && !peak->compare_exchange_weak(old, now)) {
    }
    co_await Sleep(5ms);
    --*inside;
    co_return 0;
  };
  std::vector<std::future<int>> done;
  for (int i = 0; i < 12; ++i) {
    done.push_back(std::async(std::launch::async, [&] { return BlockOn(rt, worker(&sem, &inside, &peak)); }));
  }
  for (auto& f : done) f.get();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.Available(), 3u);
}

TEST(Semaphore, CancelledLargeWaiterReleasesThoseBehindIt) {
  Runtime rt(1, 1);  // one thread, so each waiter queues before the test goes on
  auto test = []() -> asio::awaitable<bool> {
    Semaphore sem(2);
    auto one = co_await sem.Acquire(1);
    auto ex = co_await asio::this_coro::executor;
    bool small_got_it = false;
    Notifier done;
    Notifier cancel;
    // A waiter for 2 blocks the queue until it is cancelled; a waiter for 1
    // queues behind it.
    asio::co_spawn(
        ex,
        [](Semaphore* s, Notifier* c, uint64_t v) -> asio::awaitable<void> {
          co_await (s->Acquire(2) || c->WaitPast(v));
        }(&sem, &cancel, cancel.Version()),
        asio::detached);
    co_await Sleep(5ms);
    asio::co_spawn(
        ex,
        [](Semaphore* s, bool* got, Notifier* d) -> asio::awaitable<void> {
          auto p = co_await s->Acquire(1);
          *got = true;
          d->Notify();
        }(&sem, &small_got_it, &done),
        asio::detached);
    co_await Sleep(5ms);
    EXPECT_FALSE(small_got_it);
    uint64_t seen = done.Version();
    cancel.Notify();
    co_await (done.WaitPast(seen) || Sleep(5s));
    co_return small_got_it;
  };
  EXPECT_TRUE(BlockOn(rt, test()));
}


// Waiters on several threads race notifications from other threads and
// cancellation by a sibling branch. A waiter can be woken and its coroutine
// finished on another thread while its wait is still being set up, so the
// setup must not touch the coroutine's cancellation slot once the waiter is
// visible to notifiers.
TEST(Notifier, WaitersRacingNotifyAndCancelAcrossThreads) {
  Runtime rt(4, 1);
  Notifier ping;
  Notifier never;
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 2; ++i) {
    notifiers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) ping.Notify();
    });
  }
  auto waiter = [](Notifier* ping, Notifier* never) -> asio::awaitable<int> {
    int woken = 0;
    for (int i = 0; i < 200; ++i) {
      // The notified wait goes last, so nothing runs after its setup but the
      // slot handling; its sibling is cancelled when it wins.
      auto r = co_await (never->WaitPast(never->Version()) || ping->WaitPast(ping->Version()));
      if (r.index() == 1) ++woken;
    }
    co_return woken;
  };
  std::vector<std::future<int>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(std::async(std::launch::async, [&] { return BlockOn(rt, waiter(&ping, &never)); }));
  }
  int woken = 0;
  for (auto& f : done) woken += f.get();
  stop = true;
  for (auto& t : notifiers) t.join();
  EXPECT_EQ(woken, 8 * 200);
  EXPECT_FALSE(never.Closed());
}

}  // namespace
}  // namespace tamrix::runtime
