#include "core/common/contextutils/context.h"

#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->CanEnd());
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
}

TEST(Context, CancelPropagatesToChildrenAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto val = Context::WithValue(child, &typeid(int), std::make_shared<int>(7));
  auto [grand, cg] = Context::WithCancel(val);
  EXPECT_TRUE(grand->CanEnd());
  EXPECT_EQ(*grand->ValueAs<int>(&typeid(int)), 7);
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(val->Done());
  EXPECT_TRUE(grand->Done());
  EXPECT_TRUE(grand->Err().Is(ErrCanceled));
  EXPECT_EQ(grand->Err().Message(), "context canceled");
}

TEST(Context, CancelCauseReadsBackAndPassesToChildren) {
  const Error why = Error::New("retransmitter stopped");
  auto [parent, cancel] = Context::WithCancelCause(Context::Background());
  auto [child, childCancel] = Context::WithCancel(parent);
  auto valued = Context::WithValue(child, &why, nullptr);
  EXPECT_FALSE(parent->Cause());
  cancel(why);
  EXPECT_EQ(parent->Err(), ErrCanceled);
  EXPECT_EQ(parent->Cause(), why);
  EXPECT_EQ(child->Err(), ErrCanceled);
  EXPECT_EQ(child->Cause(), why);
  EXPECT_EQ(valued->Cause(), why);
  cancel(Error::New("later"));  // the first cause stays
  EXPECT_EQ(parent->Cause(), why);
  auto [late, lateCancel] = Context::WithCancel(parent);
  EXPECT_EQ(late->Cause(), why);
  childCancel();

  auto [plain, plainCancel] = Context::WithCancelCause(Context::Background());
  plainCancel(Error());
  EXPECT_EQ(plain->Cause(), ErrCanceled);
  auto [d, dc] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(d->Cause(), ErrDeadlineExceeded);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(Context, DeadlineEndsWithTimeoutError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline());
  for (int i = 0; i < 200 && !ctx->Done(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx->Err().IsTimeout());
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
  auto [past, c2] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [p, c1] = Context::WithTimeout(Context::Background(), 1s);
  auto [c, c2] = Context::WithTimeout(p, 10s);
  EXPECT_EQ(c->Deadline(), p->Deadline());
}

TEST(Context, AfterFuncRunsOnceAndStopReports) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  auto h = ctx->AfterFunc(io.get_executor(), [&] { runs++; });
  auto h2 = ctx->AfterFunc(io.get_executor(), [&] { runs += 10; });
  EXPECT_TRUE(h2->Stop());
  EXPECT_FALSE(h2->Stop());
  cancel();
  cancel();
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h->Stop()) << "already started";
  // Registered after the end: runs at once.
  auto h3 = ctx->AfterFunc(io.get_executor(), [&] { runs++; });
  io.restart();
  io.run();
  EXPECT_EQ(runs, 2);
}

TEST(Context, CancelOnDoneInterruptsAnAsioWait) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  bool aborted = false;
  asio::co_spawn(io, [&, ctx = ctx]() -> asio::awaitable<void> {
    CancelOnDone guard(ctx, co_await asio::this_coro::executor);
    asio::steady_timer t(io, 10s);
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
    aborted = ec == asio::error::operation_aborted;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(aborted);
}

TEST(Context, WaitReturnsWhenEnded) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool done = false;
  asio::co_spawn(io, [&, ctx = ctx]() -> asio::awaitable<void> {
    co_await ctx->Wait();
    done = ctx->Done();
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(done);
  cancel();
  io.run_for(2s);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace veltrane
