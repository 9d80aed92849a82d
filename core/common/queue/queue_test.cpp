#include "core/common/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::queue {
namespace {

TEST(Queue, OwnerTrimmingKeepsNewestTen) {
  Queue<int> q(10);
  for (int i = 1; i <= 11; ++i) {
    q.Put(i);
    if (q.Len() > 10) q.Pop();
  }
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(q.Last(), 11);
  EXPECT_EQ(q.Len(), 10u);
}

TEST(Queue, EmptyQueueGivesZeroValues) {
  Queue<std::string> q;
  q.Put();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  EXPECT_TRUE(q.Copy().empty());
  q.Put("a", "b", "c");
  EXPECT_EQ(q.Pop(), "a");
  auto snap = q.Copy();
  q.Put("d");
  q.Pop();
  EXPECT_EQ(snap, (std::vector<std::string>{"b", "c"}));  // a copy, not a view
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"c", "d"}));
}

TEST(Queue, ConcurrentWritersAndReaders) {
  Queue<int> q;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto items = q.Copy();
        for (size_t i = 1; i < items.size(); ++i) {
          // Each writer's items stay in order.
          if (items[i] % 4 == items[i - 1] % 4 && items[i] < items[i - 1]) ADD_FAILURE() << "order";
        }
        (void)q.Last();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        q.Put(i * 4 + w);
        if (q.Len() > 10) q.Pop();
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(q.Len(), 14u);
}

}  // namespace
}  // namespace veltrane::queue
