#include "core/common/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::once {
namespace {

TEST(Once, ResetMakesItRunAgain) {
  Once o;
  int runs = 0;
  Reset(o);  // never ran: nothing changes
  EXPECT_FALSE(Done(o));
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(o));
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(Done(o));
}

TEST(Once, ThrowingFunctionCountsAsRun) {
  Once o;
  EXPECT_THROW(o.Do([] { throw std::runtime_error("open failed"); }), std::runtime_error);
  EXPECT_TRUE(Done(o));
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(Once, ResetWaitsForARunningFirstCall) {
  Once o;
  std::atomic<bool> inside{false}, finished{false};
  std::thread runner([&] {
    o.Do([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  });
  while (!inside) std::this_thread::yield();
  Reset(o);
  EXPECT_TRUE(finished.load());  // Reset returned only after the run ended
  runner.join();
  EXPECT_FALSE(Done(o));
}

TEST(Once, CallsFromInsideItsOwnFunctionNeverHang) {
  Once o;
  int runs = 0;
  // A reset from inside: this run does not count.
  o.Do([&] {
    ++runs;
    Reset(o);
  });
  EXPECT_FALSE(Done(o));
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(Done(o));

  // Do from inside: refused rather than waiting on itself.
  Once p;
  EXPECT_THROW(p.Do([&] { p.Do([] {}); }), std::logic_error);
  EXPECT_TRUE(Done(p));
  Reset(p);
  p.Do([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(Once, ConcurrentCallersRunOnceAndWait) {
  Once o;
  std::atomic<int> runs{0};
  std::atomic<bool> ready{false};
  std::barrier start(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      o.Do([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runs++;
        ready = true;
      });
      // Every caller returns after the run has finished.
      EXPECT_TRUE(ready.load());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceFunc, RunsOnFirstCallOnly) {
  int runs = 0;
  auto close = OnceFunc([&] { ++runs; });
  close();
  close();
  auto copy = close;
  copy();
  EXPECT_EQ(runs, 1);
}

TEST(OnceFunc, FailureIsKeptAndRethrown) {
  int runs = 0;
  auto f = OnceFunc([&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceValue, ReturnsTheFirstRunsValue) {
  std::atomic<int> runs{0};
  auto roots = OnceValue([&] { return std::to_string(++runs) + " roots"; });
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = roots(); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, "1 roots");
  EXPECT_EQ(runs.load(), 1);

  int failures = 0;
  auto bad = OnceValue([&]() -> int {
    ++failures;
    throw std::invalid_argument("no store");
  });
  EXPECT_THROW(bad(), std::invalid_argument);
  EXPECT_THROW(bad(), std::invalid_argument);
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace veltrane::once
