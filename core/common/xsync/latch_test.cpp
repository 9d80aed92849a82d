#include "core/common/xsync/latch.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veltrane::xsync {
namespace {

TEST(Latch, ReleasesBlockedThreadsAndCoroutines) {
  Latch l;
  int value = 0;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      l.Wait();
      if (value == 42) woke++;
    });
  }
  asio::io_context io;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = 42;
    l.Release();
  });
  auto ec = testing::RunCo(io, l.AsyncWait());
  EXPECT_FALSE(ec);
  EXPECT_EQ(value, 42);
  releaser.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  // Released stays released.
  EXPECT_TRUE(l.Released());
  l.Wait();
  EXPECT_FALSE(testing::RunCo(io, l.AsyncWait()));
}

}  // namespace
}  // namespace veltrane::xsync
