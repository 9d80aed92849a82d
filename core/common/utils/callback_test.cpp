#include "core/common/utils/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::utils {
namespace {

// Callbacks posted to an io_context the test runs itself, so it sees what
// Emit started and what it did not.
struct CallbackTest : ::testing::Test {
  asio::io_context io;
  Callback<int> cb{io.get_executor()};
  std::vector<std::string> calls;

  CallbackCloser Add(const std::string& name) {
    return cb.Register([this, name](int v) { calls.push_back(name + std::to_string(v)); });
  }
  std::vector<std::string> Run() {
    io.restart();
    io.run();
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
};

TEST_F(CallbackTest, EmitPostsEveryCallbackWithoutWaiting) {
  Add("a");
  Add("b");
  cb.Emit(1);
  EXPECT_TRUE(calls.empty());  // nothing ran inside Emit
  auto got = Run();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(CallbackTest, CloseRemovesOnceAndOnlyItsOwn) {
  auto a = Add("a");
  auto b = Add("b");
  EXPECT_FALSE(a.Close());
  EXPECT_FALSE(a.Close());  // a second close does nothing, in particular not to b
  cb.Emit(2);
  EXPECT_EQ(Run(), (std::vector<std::string>{"b2"}));
  b.Close();
  cb.Emit(3);
  EXPECT_TRUE(Run().empty());
  CallbackCloser unset;
  EXPECT_FALSE(unset.Close());
}

TEST_F(CallbackTest, CallbackMayCloseItselfAndRegister) {
  CallbackCloser self;
  self = cb.Register([&](int v) {
    calls.push_back("self" + std::to_string(v));
    self.Close();
    Add("late");
  });
  cb.Emit(1);
  EXPECT_EQ(Run(), (std::vector<std::string>{"self1"}));
  cb.Emit(2);
  EXPECT_EQ(Run(), (std::vector<std::string>{"late2"}));
}

TEST_F(CallbackTest, CallbackStartedBeforeCloseStillRuns) {
  auto a = Add("a");
  cb.Emit(1);
  a.Close();
  EXPECT_EQ(Run(), (std::vector<std::string>{"a1"}));
}

TEST(Callback, CloserOutlivesRegistry) {
  asio::io_context io;
  CallbackCloser c;
  {
    Callback<int> cb(io.get_executor());
    c = cb.Register([](int) {});
  }
  EXPECT_FALSE(c.Close());
}

TEST(Callback, RunsOffTheEmitterOnTheBackgroundThread) {
  Callback<std::string> cb;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
  std::vector<std::string> values;
  std::vector<CallbackCloser> closers;
  for (int i = 0; i < 3; ++i) {
    closers.push_back(cb.Register([&](std::string v) {
      std::lock_guard lk(mu);
      threads.push_back(std::this_thread::get_id());
      values.push_back(std::move(v));
      cv.notify_all();
    }));
  }
  cb.Emit("provider");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return values.size() == 3; }));
  for (const auto& v : values) EXPECT_EQ(v, "provider");
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST(Callback, ConcurrentEmitCloseAndRegister) {
  // Callbacks on the background thread close and register while the test
  // thread keeps emitting: no deadlock and no lost registration.
  Callback<int> cb;
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::vector<CallbackCloser> closers;
  std::function<void(int)> fn = [&](int) {
    std::lock_guard lk(mu);
    ++runs;
    // Register the next before closing this one, so every Emit finds one.
    auto next = cb.Register(fn);
    if (!closers.empty()) {
      closers.back().Close();
      closers.pop_back();
    }
    closers.push_back(next);
    cv.notify_all();
  };
  {
    std::lock_guard lk(mu);
    closers.push_back(cb.Register(fn));
  }
  for (int i = 0; i < 200; ++i) cb.Emit(i);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return runs >= 200; }));
  EXPECT_EQ(closers.size(), 1u);
  for (auto& c : closers) c.Close();
  closers.clear();
  lk.unlock();
  // Let already posted callbacks finish before the locals go away.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  asio::post(runtime::BackgroundExecutor(), [&] {
    std::lock_guard g(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock g(done_mu);
  ASSERT_TRUE(done_cv.wait_for(g, std::chrono::seconds(10), [&] { return done; }));
}

TEST(Callback, ThrowingCallbackIsReported) {
  asio::io_context io;
  Callback<int> cb(io.get_executor());
  std::string reported;
  runtime::SetFailureHook([&](const std::string& name, const std::string& what) { reported = name + ": " + what; });
  cb.Register([](int) { throw std::runtime_error("boom"); });
  int after = 0;
  cb.Register([&](int) { ++after; });
  cb.Emit(1);
  io.run();
  runtime::SetFailureHook(nullptr);
  EXPECT_EQ(reported, "callback: boom");
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace veltrane::utils
