#include "core/common/picker/picker.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace veltrane::picker {
namespace {

using namespace std::chrono_literals;

// Functions for the picker; each takes its context first, as Go passes it.
struct Fns {
  runtime::AsyncEvent gate;
  std::vector<std::string> log;

  static asio::awaitable<Result<int>> Value(Context::Ptr, Fns* f, int v) {
    f->log.push_back("value " + std::to_string(v));
    co_return v;
  }
  static asio::awaitable<Result<int>> Fail(Context::Ptr, Fns* f, std::string msg) {
    f->log.push_back("fail " + msg);
    co_return Error::New(msg);
  }
  static asio::awaitable<Result<int>> FailAfterGate(Context::Ptr, Fns* f, std::string msg) {
    co_await f->gate.Wait();
    f->log.push_back("fail " + msg);
    co_return Error::New(msg);
  }
  // Runs until its context ends and reports how it ended.
  static asio::awaitable<Result<int>> UntilDone(Context::Ptr ctx, Fns* f) {
    co_await ctx->Wait();
    f->log.push_back(ctx->Err().Is(ErrCanceled) ? "slow saw cancel" : "slow saw " + ctx->Err().Message());
    co_return ctx->Err();
  }
};

TEST(Picker, AllFailuresGiveZeroAndTheFirstError) {
  asio::io_context io;
  Fns f;
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 1min);
  p.Go([&f](Context::Ptr c) { return Fns::FailAfterGate(c, &f, "late"); });
  p.Go([&f](Context::Ptr c) { return Fns::Fail(c, &f, "early"); });
  io.poll();
  f.gate.Set();
  int got = testing::RunCo(io, p.Wait());
  EXPECT_EQ(got, 0);
  EXPECT_EQ(p.Error().Message(), "early");
  EXPECT_EQ(f.log, (std::vector<std::string>{"fail early", "fail late"}));
  EXPECT_TRUE(ctx->Done());  // Wait ends the derived context
}

TEST(Picker, FirstSuccessCancelsTheRestAndWaitWaitsForThem) {
  asio::io_context io;
  Fns f;
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 1min);
  p.Go([&f](Context::Ptr c) { return Fns::UntilDone(c, &f); });
  p.Go([&f](Context::Ptr c) { return Fns::Value(c, &f, 42); });
  p.Go([&f](Context::Ptr c) { return Fns::Value(c, &f, 43); });
  int got = testing::RunCo(io, p.Wait());
  EXPECT_EQ(got, 42);
  // The slow function returned (seeing the cancel) before Wait did.
  ASSERT_EQ(f.log.size(), 3u);
  EXPECT_EQ(f.log.back(), "slow saw cancel");
  EXPECT_TRUE(p.Error().Is(ErrCanceled));
}

TEST(Picker, EmptySuccessStillWins) {
  asio::io_context io;
  Fns f;
  auto [p, ctx] = WithTimeout<std::string>(io.get_executor(), Context::Background(), 1min);
  p.Go([](Context::Ptr) -> asio::awaitable<Result<std::string>> { co_return std::string(); });
  auto slow = [](Context::Ptr c, Fns* f) -> asio::awaitable<Result<std::string>> {
    auto r = co_await Fns::UntilDone(c, f);
    co_return r.error();
  };
  p.Go([&f, slow](Context::Ptr c) { return slow(c, &f); });
  std::string got = testing::RunCo(io, p.Wait());
  EXPECT_EQ(got, "");
  EXPECT_EQ(f.log, std::vector<std::string>{"slow saw cancel"});
}

TEST(Picker, NothingStartedReturnsAtOnce) {
  asio::io_context io;
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 1min);
  EXPECT_EQ(testing::RunCo(io, p.Wait()), 0);
  EXPECT_FALSE(p.Error());
  EXPECT_TRUE(ctx->Done());
}

TEST(Picker, TimeoutEndsEveryFunction) {
  asio::io_context io;
  Fns f;
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 30ms);
  p.Go([&f](Context::Ptr c) { return Fns::UntilDone(c, &f); });
  p.Go([&f](Context::Ptr c) { return Fns::UntilDone(c, &f); });
  EXPECT_EQ(testing::RunCo(io, p.Wait()), 0);
  EXPECT_TRUE(p.Error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(f.log.size(), 2u);
}

TEST(Picker, ParentEndAndCloseReachTheFunctions) {
  asio::io_context io;
  Fns f;
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), parent, 1min);
  p.Go([&f](Context::Ptr c) { return Fns::UntilDone(c, &f); });
  io.poll();
  cancelParent();
  EXPECT_EQ(testing::RunCo(io, p.Wait()), 0);
  EXPECT_EQ(f.log, std::vector<std::string>{"slow saw cancel"});

  auto [q, qctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 1min);
  EXPECT_FALSE(q.Close());
  EXPECT_TRUE(qctx->Done());
  EXPECT_FALSE(q.Close());  // a second close changes nothing
}

TEST(Picker, ThrowingFunctionCountsAsFailure) {
  asio::io_context io;
  auto [p, ctx] = WithTimeout<int>(io.get_executor(), Context::Background(), 1min);
  p.Go([](Context::Ptr) -> asio::awaitable<Result<int>> {
    throw std::runtime_error("exchange blew up");
    co_return 0;
  });
  EXPECT_EQ(testing::RunCo(io, p.Wait()), 0);
  EXPECT_EQ(p.Error().Message(), "exchange blew up");
}

TEST(Picker, FunctionsOnManyThreads) {
  runtime::Workers w(4);
  w.Start();
  asio::io_context io;
  for (int round = 0; round < 20; ++round) {
    auto [p, ctx] = WithTimeout<int>(w.Next(), Context::Background(), 1min);
    for (int i = 0; i < 16; ++i) {
      p.Go([i](Context::Ptr c) -> asio::awaitable<Result<int>> {
        if (i % 3 == 0) co_return Error::New("no");
        co_return i;
      });
    }
    int got = testing::RunCo(io, p.Wait());
    EXPECT_TRUE(got % 3 != 0) << got;
    EXPECT_TRUE(p.Error().Message() == "no");
  }
  w.Stop();
  w.Join();
}

}  // namespace
}  // namespace veltrane::picker
