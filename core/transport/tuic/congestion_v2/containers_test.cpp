#include "core/transport/tuic/congestion_v2/packet_number_queue.h"
#include "core/transport/tuic/congestion_v2/ring_buffer.h"
#include "core/transport/tuic/congestion_v2/windowed_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::transport::tuic::congestion_v2 {
namespace {

using Filter = WindowedFilter<uint64_t, MaxFilter>;

std::string State(const Filter& f) {
  std::string s;
  for (int i = 0; i < 3; ++i) s += std::to_string(f.At(i).sample) + "@" + std::to_string(f.At(i).time) + " ";
  return s;
}

TEST(WindowedFilter, UnsetAndEqualBestReset) {
  Filter f(10);
  f.Update(7, 3);
  EXPECT_EQ(State(f), "7@3 7@3 7@3 ");
  f.Update(7, 4);  // equal to the best: reset at the new time
  EXPECT_EQ(State(f), "7@4 7@4 7@4 ");
  f.Clear();
  f.Update(1, 50);
  EXPECT_EQ(State(f), "1@50 1@50 1@50 ");
}

TEST(WindowedFilter, QuarterAndHalfWindowRefresh) {
  Filter f(10);
  f.Update(10, 1);
  f.Update(5, 3);  // 2 rounds: not more than 10/4
  EXPECT_EQ(State(f), "10@1 10@1 10@1 ");
  f.Update(5, 4);  // 3 rounds > 2: second and third best replaced
  EXPECT_EQ(State(f), "10@1 5@4 5@4 ");
  f.Update(3, 9);  // third equals second and is 5 rounds old: not more than 5
  EXPECT_EQ(State(f), "10@1 5@4 5@4 ");
  f.Update(3, 10);
  EXPECT_EQ(State(f), "10@1 5@4 3@10 ");
}

TEST(WindowedFilter, ExpiredBestShiftsOnceOrTwice) {
  Filter f(10);
  f.Update(10, 1);
  f.Update(8, 5);  // 4 rounds > 10/4: second and third best replaced
  f.Update(6, 9);  // third is 4 rounds old: not more than 10/2
  EXPECT_EQ(State(f), "10@1 8@5 8@5 ");
  f.Update(2, 12);  // best 11 rounds old: the others move up
  EXPECT_EQ(State(f), "8@5 8@5 2@12 ");
  Filter g(10);
  g.Update(10, 1);
  g.Update(8, 4);
  g.Update(6, 11);  // best exactly 10 old: kept; third 7 old > 5: replaced
  EXPECT_EQ(State(g), "10@1 8@4 6@11 ");
  Filter h(10);
  h.Update(10, 1);
  h.Update(8, 4);
  h.Update(6, 10);
  EXPECT_EQ(State(h), "10@1 8@4 6@10 ");
  h.Update(3, 15);  // best 14 old and the promoted second 11 old: two shifts
  EXPECT_EQ(State(h), "6@10 3@15 3@15 ");
  h.Update(1, 26);  // the third best is more than a window old: reset
  EXPECT_EQ(State(h), "1@26 1@26 1@26 ");
}

TEST(RingBuffer, GrowsByDoublingInOrder) {
  RingBuffer<int> z(0);
  z.PushBack(1);
  EXPECT_EQ(z.Capacity(), 1u);
  EXPECT_EQ(z.Len(), 1u);
  RingBuffer<int> r(256);
  for (int i = 0; i < 100; ++i) r.PushBack(i);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.PopFront(), i);  // head moves to 100
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_EQ(r.Len(), 256u);
  EXPECT_EQ(r.Capacity(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.Capacity(), 512u);
  for (size_t i = 0; i < r.Len(); ++i) ASSERT_EQ(r.Offset(i), static_cast<int>(i));
  EXPECT_EQ(r.Front(), 0);
  EXPECT_EQ(r.Back(), 256);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 512u);
}

TEST(PacketNumberIndexedQueue, GapsRefusalsAndRemoval) {
  PacketNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_TRUE(q.Emplace(13, 130));
  EXPECT_EQ(q.GetEntry(11), nullptr);
  EXPECT_FALSE(q.Emplace(12, 120)) << "only increasing numbers";
  EXPECT_EQ(*q.GetEntry(13), 130);
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_EQ(q.LastPacket(), 13);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  q.RemoveUpTo(13);
  EXPECT_EQ(q.FirstPacket(), 13);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_TRUE(q.Emplace(5, 50)) << "afresh at any number";
  EXPECT_EQ(*q.GetEntry(5), 50);
  EXPECT_TRUE(q.Emplace(6, 60));
  EXPECT_TRUE(q.Remove(5));
  EXPECT_EQ(q.FirstPacket(), 6);
  EXPECT_FALSE(q.Remove(5));
}

}  // namespace
}  // namespace veltrane::transport::tuic::congestion_v2
