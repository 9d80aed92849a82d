#include "core/common/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace veltrane::deque {
namespace {

TEST(Deque, GrowsFromEightByDoubling) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  EXPECT_EQ(d.Len(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(8);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(d.PopFront(), i);
}

TEST(Deque, ShrinksToQuarterButNotBelowBase) {
  struct Case {
    int fill, pops;
    int64_t cap_before, cap_after;
  };
  // 9 pushes give capacity 16; down to 4 elements halves it. With capacity
  // 8 (the base) a pop to 2 keeps it.
  for (const Case& c : {Case{9, 4, 16, 16}, Case{9, 5, 16, 8}, Case{3, 1, 8, 8}, Case{8, 6, 8, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.fill << " " << c.pops);
    Deque<int> d;
    for (int i = 0; i < c.fill; ++i) d.PushBack(i);
    EXPECT_EQ(d.Cap(), c.cap_before);
    for (int i = 0; i < c.pops; ++i) d.PopBack();
    EXPECT_EQ(d.Cap(), c.cap_after);
  }
  // A larger base is both the first allocation and the floor.
  Deque<int> d;
  d.SetBaseCap(12);  // rounded up to 16
  d.PushBack(1);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 0; i < 16; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 32);
  while (d.Len() > 1) d.PopFront();
  EXPECT_EQ(d.Cap(), 16);
}

// Mixed pushes and pops against std::deque, so the ring wraps, grows and
// shrinks many times.
TEST(Deque, KeepsOrderThroughWrapGrowAndShrink) {
  std::mt19937 rng(3);
  Deque<int> d;
  std::deque<int> want;
  for (int i = 0; i < 20000; ++i) {
    const int r = rng() % 10;
    if (r < 5 || want.empty()) {
      d.PushBack(i);
      want.push_back(i);
    } else if (r < 8) {
      ASSERT_EQ(d.PopFront(), want.front());
      want.pop_front();
    } else if (r < 9) {
      ASSERT_EQ(d.PopBack(), want.back());
      want.pop_back();
    } else {
      const int64_t a = rng() % want.size(), b = rng() % want.size();
      d.Swap(a, b);
      std::swap(want[a], want[b]);
    }
    ASSERT_EQ(d.Len(), static_cast<int64_t>(want.size()));
    // The capacity is a power of two with room for the elements.
    ASSERT_EQ(d.Cap() & (d.Cap() - 1), 0);
    ASSERT_GE(d.Cap(), d.Len());
  }
  while (!want.empty()) {
    ASSERT_EQ(d.PopFront(), want.front());
    want.pop_front();
  }
}

TEST(Deque, VacatedSlotsHoldNoReference) {
  auto obj = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  d.PushBack(obj);
  d.PushBack(obj);
  d.PushBack(obj);
  EXPECT_EQ(obj.use_count(), 4);
  d.PopFront();
  d.PopBack();
  EXPECT_EQ(obj.use_count(), 2);
  d.Clear();
  EXPECT_EQ(obj.use_count(), 1);
}

TEST(Deque, ClearOfWrappedContentsKeepsCapacity) {
  Deque<int> d;
  for (int i = 0; i < 8; ++i) d.PushBack(i);
  for (int i = 0; i < 5; ++i) d.PopFront();
  for (int i = 8; i < 12; ++i) d.PushBack(i);  // wraps around slot 0
  EXPECT_EQ(d.Cap(), 8);
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(42);
  d.PushBack(43);
  EXPECT_EQ(d.PopBack(), 43);
  EXPECT_EQ(d.PopFront(), 42);
}

TEST(Deque, SwapSamePositionChangesNothing) {
  Deque<int> d;
  for (int i = 0; i < 3; ++i) d.PushBack(i);
  d.Swap(1, 1);
  d.Swap(0, 2);
  EXPECT_EQ(d.PopFront(), 2);
  EXPECT_EQ(d.PopFront(), 1);
  EXPECT_EQ(d.PopFront(), 0);
}

TEST(DequeDeathTest, ContractViolationsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Deque<int> d;
  EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopBack(), "deque: PopBack\\(\\) called on empty queue");
  d.PushBack(1);
  d.PushBack(2);
  EXPECT_DEATH(d.Swap(0, 2), "deque: index out of range 2 with length 2");
  EXPECT_DEATH(d.Swap(-1, 0), "deque: index out of range -1 with length 2");
}

}  // namespace
}  // namespace veltrane::deque
