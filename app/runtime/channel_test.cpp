#include "app/runtime/channel.h"
#include "app/runtime/clock.h"
#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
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
