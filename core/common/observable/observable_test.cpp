#include "core/common/observable/observable.h"

#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace veltrane::observable {
namespace {

using namespace std::chrono_literals;

// Reads a subscriber on its own thread until the end, recording what came.
struct Reader {
  explicit Reader(Subscription<int> s) : sub(std::move(s)) {
    thread = std::thread([this] {
      while (!sub->Done()) {
        if (auto v = sub->Pop(50ms)) {
          std::lock_guard lk(mu);
          got.push_back(*v);
          count.store(got.size());
        }
      }
    });
  }
  ~Reader() {
    if (thread.joinable()) thread.join();
  }
  void WaitFor(size_t n) {
    for (int i = 0; i < 2000 && count.load() < n; ++i) std::this_thread::sleep_for(1ms);
  }
  Subscription<int> sub;
  std::mutex mu;
  std::vector<int> got;
  std::atomic<size_t> count{0};
  std::thread thread;
};

TEST(Observable, DeliversEveryItemInOrderToEachSubscriber) {
  Observable<int> o;
  auto a = o.Subscribe();
  auto b = o.Subscribe();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(o.HasSubscribers());
  for (int i = 0; i < 50; ++i) o.Publish(i);
  for (auto* s : {&*a, &*b}) {
    for (int i = 0; i < 50; ++i) {
      auto v = (*s)->TryPop();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, i);
    }
    EXPECT_FALSE((*s)->TryPop().has_value());
    EXPECT_EQ((*s)->Skipped(), 0u);
  }
}

TEST(Observable, ItemsBeforeSubscribeAreNotDelivered) {
  Observable<int> o;
  o.Publish(1);
  auto s = o.Subscribe();
  ASSERT_TRUE(s.ok());
  o.Publish(2);
  EXPECT_EQ((*s)->TryPop(), std::optional<int>(2));
  EXPECT_FALSE((*s)->TryPop().has_value());
}

TEST(Observable, SubscribeAfterCloseFails) {
  Observable<int> o;
  auto s = o.Subscribe();
  ASSERT_TRUE(s.ok());
  o.Publish(7);
  o.Close();
  o.Close();  // a second close changes nothing
  EXPECT_TRUE(o.Closed());
  EXPECT_FALSE(o.HasSubscribers());
  auto late = o.Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "observable is closed");
  EXPECT_TRUE(late.error().Is(ErrClosed()));
  // The subscriber of before still reads what was queued, then the end.
  EXPECT_EQ((*s)->TryPop(), std::optional<int>(7));
  EXPECT_TRUE((*s)->Done());
  EXPECT_FALSE((*s)->Pop(0ms).has_value());
  o.Publish(8);  // ignored once closed
  EXPECT_FALSE((*s)->TryPop().has_value());
}

TEST(Observable, UnSubscribeTwiceOrUnknownIsIgnored) {
  Observable<int> o, other;
  auto s = o.Subscribe();
  auto keep = o.Subscribe();
  auto foreign = other.Subscribe();
  ASSERT_TRUE(s.ok() && keep.ok() && foreign.ok());
  o.Publish(1);
  o.UnSubscribe(*s);
  o.UnSubscribe(*s);
  o.UnSubscribe(*foreign);
  o.UnSubscribe(nullptr);
  EXPECT_TRUE((*s)->Closed());
  EXPECT_FALSE((*foreign)->Closed());
  EXPECT_TRUE(o.HasSubscribers());
  o.Publish(2);
  // The removed subscriber keeps what it had and gets nothing new.
  EXPECT_EQ((*s)->TryPop(), std::optional<int>(1));
  EXPECT_TRUE((*s)->Done());
  EXPECT_EQ((*keep)->TryPop(), std::optional<int>(1));
  EXPECT_EQ((*keep)->TryPop(), std::optional<int>(2));
  o.UnSubscribe(*keep);
  EXPECT_FALSE(o.HasSubscribers());
}

// One subscriber never reads. Publishing must not wait for it, a subscriber
// that keeps up must still get every item, and removing the stalled one must
// work at once.
TEST(Observable, StalledSubscriberBlocksNeitherPublishingNorItsRemoval) {
  Observable<int> o;
  auto stalled = o.Subscribe();
  auto keeper = o.Subscribe();
  ASSERT_TRUE(stalled.ok() && keeper.ok());
  Reader reader(*keeper);
  constexpr int kTotal = 1000;
  constexpr int kBatch = 100;  // below the queue size, so the keeper never falls behind
  auto publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTotal; i += kBatch) {
      for (int k = i; k < i + kBatch; ++k) o.Publish(k);
      reader.WaitFor(static_cast<size_t>(i + kBatch));
    }
  });
  ASSERT_EQ(publishing.wait_for(60s), std::future_status::ready) << "publishing waited for a stalled subscriber";
  reader.WaitFor(kTotal);

  auto removal = std::async(std::launch::async, [&] { o.UnSubscribe(*stalled); });
  ASSERT_EQ(removal.wait_for(60s), std::future_status::ready) << "UnSubscribe waited for a stalled subscriber";

  o.UnSubscribe(*keeper);
  reader.thread.join();
  {
    std::lock_guard lk(reader.mu);
    ASSERT_EQ(reader.got.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(reader.got[i], i);
  }
  EXPECT_EQ((*keeper)->Skipped(), 0u);

  // The stalled one holds the first 200, skipped the rest and counts them.
  EXPECT_EQ((*stalled)->Skipped(), static_cast<uint64_t>(kTotal - kSubscriberCapacity));
  for (size_t i = 0; i < kSubscriberCapacity; ++i) {
    auto v = (*stalled)->TryPop();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, static_cast<int>(i));
  }
  EXPECT_TRUE((*stalled)->Done());
}

TEST(Observable, CoroutineReaderOnAnotherThreadIsWokenAndSeesTheEnd) {
  Observable<std::string> o;
  auto s = o.Subscribe();
  ASSERT_TRUE(s.ok());
  runtime::Workers w(1);
  w.Start();
  std::promise<std::vector<std::string>> result;
  auto read_all = [](Subscription<std::string> sub,
                     std::promise<std::vector<std::string>>& out) -> asio::awaitable<void> {
    std::vector<std::string> got;
    for (;;) {
      auto v = co_await sub->Next();
      if (!v) break;
      got.push_back(std::move(*v));
    }
    out.set_value(std::move(got));
  };
  runtime::Spawn(w.Next(), read_all(*s, result), "reader");
  std::this_thread::sleep_for(20ms);  // let the reader wait first
  o.Publish("a");
  std::this_thread::sleep_for(5ms);
  o.Publish("b");
  o.Publish("c");
  o.UnSubscribe(*s);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"a", "b", "c"}));
  w.Stop();
  w.Join();
}

TEST(Observable, CancelledNextReturnsNothingAndKeepsTheSubscription) {
  Observable<int> o;
  auto s = o.Subscribe();
  ASSERT_TRUE(s.ok());
  asio::io_context io;
  asio::cancellation_signal sig;
  bool finished = false;
  std::optional<int> got = 42;
  auto wait = [](Subscription<int> sub, std::optional<int>& out) -> asio::awaitable<void> {
    out = co_await sub->Next();
  };
  asio::co_spawn(io, wait(*s, got), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) {
    finished = true;
  }));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE((*s)->Closed());
  o.Publish(3);
  io.restart();
  auto next = testing::RunCo(io, (*s)->Next());
  EXPECT_EQ(next, std::optional<int>(3));
}

TEST(Observable, BlockingPopTimesOutThenGetsLaterItems) {
  Observable<int> o;
  auto s = o.Subscribe();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Pop(10ms).has_value());
  EXPECT_FALSE((*s)->Done());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    o.Publish(5);
  });
  auto v = (*s)->Pop(30s);
  t.join();
  EXPECT_EQ(v, std::optional<int>(5));
}

}  // namespace
}  // namespace veltrane::observable
