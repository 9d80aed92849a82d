#include "app/runtime/channel.h"
#include "app/runtime/clock.h"
#include "app/runtime/runtime.h"
#include "app/runtime/stop.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

asio::awaitable<std::vector<int>> Drain(ChannelReceiver<int>* rx) {
  std::vector<int> got;
  while (auto v = co_await rx->Receive()) got.push_back(*v);
  co_return got;
}

asio::awaitable<bool> SendOne(ChannelSender<int> tx, int v) { co_return co_await tx.Send(v); }

TEST(Channel, HoldsEightThenMakesSendersWait) {
  Runtime rt(2, 1);
  auto [tx, rx] = MakeChannel<int>(8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tx.TrySendNow(i), TrySend::Sent);
  EXPECT_EQ(tx.TrySendNow(8), TrySend::Full);
  // A waiting send goes in once the receiver has taken one.
  auto waiting = std::async(std::launch::async, [&rt, s = tx] { return BlockOn(rt, SendOne(s, 8)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  auto first = BlockOn(rt, [](ChannelReceiver<int>* r) -> asio::awaitable<int> { co_return *co_await r->Receive(); }(&rx));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(waiting.get());
  // The last sender going closes the queue, after what it holds is taken.
  { auto gone = std::move(tx); }
  EXPECT_EQ(BlockOn(rt, Drain(&rx)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Channel, ClosesForSendersWhenTheReceiverGoes) {
  Runtime rt(2, 1);
  auto [tx, rx] = MakeChannel<int>(1);
  EXPECT_EQ(tx.TrySendNow(1), TrySend::Sent);
  auto waiting = std::async(std::launch::async, [&rt, s = tx] { return BlockOn(rt, SendOne(s, 2)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(tx.TrySendNow(3), TrySend::Closed);
  EXPECT_FALSE(BlockOn(rt, SendOne(tx, 4)));
}

TEST(OneShot, ValueOrNoneWhenTheSenderIsDropped) {
  Runtime rt(2, 1);
  auto recv = [](OneShotReceiver<std::string> r) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await r.Receive();
  };
  {
    auto [tx, rx] = MakeOneShot<std::string>();
    auto got = std::async(std::launch::async, [&, r = std::move(rx)]() mutable { return BlockOn(rt, recv(std::move(r))); });
    tx.Send("done");
    tx.Send("ignored");
    EXPECT_EQ(got.get(), std::optional<std::string>("done"));
  }
  {
    auto [tx, rx] = MakeOneShot<std::string>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(BlockOn(rt, recv(std::move(rx))), std::nullopt);
  }
}

asio::awaitable<int> SleepThen(Clock* c, Clock::Duration d) {
  co_await c->Sleep(d);
  co_return 1;
}

asio::awaitable<int> Never(ChannelReceiver<int>* rx) {
  auto v = co_await rx->Receive();
  co_return v ? *v : -1;
}

TEST(ManualClock, SleepsUntilAdvancedPastItsTime) {
  Runtime rt(2, 1);
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] { return BlockOn(rt, SleepThen(&clock, 10s)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(done.get(), 1);
  EXPECT_EQ(clock.Sleepers(), 0u);

  // A sleep that loses a race is cancelled and counted out.
  auto [tx, rx] = MakeChannel<int>();
  auto raced = std::async(std::launch::async, [&, r = &rx] {
    return BlockOn(rt, [](Clock* c, ChannelReceiver<int>* r) -> asio::awaitable<int> {
      auto v = co_await (SleepThen(c, 1h) || Never(r));
      co_return v.index() == 1 ? std::get<1>(v) : 0;
    }(&clock, r));
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(tx.TrySendNow(7), TrySend::Sent);
  EXPECT_EQ(raced.get(), 7);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace tamrix::runtime

namespace tamrix::runtime {
namespace {

asio::awaitable<int> Value(int v) { co_return v; }

asio::awaitable<int> SleepThen(std::shared_ptr<ManualClock> clock, int v) {
  co_await clock->Sleep(5s);
  co_return v;
}

TEST(StopSignal, SendDropAndTies) {
  Runtime rt(2, 1);
  {
    auto [tx, rx] = MakeStop();
    EXPECT_FALSE(rx.Stopped());
    EXPECT_EQ(BlockOn(rt, UntilStopped(rx, Value(7))), std::optional<int>(7));
    tx.Send();
    EXPECT_TRUE(rx.Stopped());
    // Fired before the call: the operation does not even start.
    EXPECT_EQ(BlockOn(rt, UntilStopped(rx, Value(7))), std::nullopt);
  }
  {
    std::optional<StopReceiver> rx;
    {
      auto pair = MakeStop();
      rx.emplace(pair.second);
    }  // the sender dropped unsent
    EXPECT_TRUE(rx->Stopped());
    EXPECT_EQ(BlockOn(rt, UntilStopped(*rx, Value(1))), std::nullopt);
  }
  {
    // A wait in progress ends when the stop comes, the sleep is dropped.
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = MakeStop();
    std::promise<std::optional<int>> p;
    asio::co_spawn(rt.Executor(), UntilStopped(rx, SleepThen(clock, 3)),
                   [&](std::exception_ptr, std::optional<int> v) { p.set_value(v); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    tx.Send();
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);
    for (int i = 0; i < 1000 && clock->Sleepers() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock->Sleepers(), 0u);
  }
}

TEST(ManualClockWall, MovesWithTheMonotonicTime) {
  ManualClock c;
  c.SetWall(std::chrono::system_clock::time_point(1000s));
  auto mono = c.Now();
  c.Advance(2500ms);
  EXPECT_EQ(c.Now() - mono, 2500ms);
  EXPECT_EQ(c.WallNow(), std::chrono::system_clock::time_point(1002500ms));
}

}  // namespace
}  // namespace tamrix::runtime
