#include "core/common/pool/pool.h"

#include <gtest/gtest.h>

namespace veltrane::pool {
namespace {

TEST(Pool, ClassesRoundUpToPowersOfTwo) {
  struct Case { int64_t size; size_t cap; } cases[] = {
      {1, 64}, {64, 64}, {65, 128}, {16384, 16384}, {16385, 32768}, {65536, 65536}, {65537, 65537},
  };
  for (const auto& c : cases) {
    auto s = Get(c.size);
    EXPECT_EQ(s.len, static_cast<size_t>(c.size));
    EXPECT_EQ(s.cap, c.cap) << c.size;
    EXPECT_FALSE(Put(s));
  }
  auto z = Get(0);
  EXPECT_EQ(z.cap, 0u);
  EXPECT_EQ(z.data, nullptr);
}

TEST(Pool, PutChecksCapacity) {
  uint8_t area[64];
  Error e = Put(Slice{area, 10, 48});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "allocator Put() incorrect buffer size");
  EXPECT_FALSE(Put(Slice{area, 10, 32}));
  EXPECT_FALSE(Put(Slice{nullptr, 0, 0}));
}

TEST(Pool, ShortenedViewReturnsWholeBlockUncleared) {
  auto s = Get(4096);
  s.data[100] = 0xAB;
  s.len = 10;
  ASSERT_FALSE(Put(s));
  auto t = Get(3000);
  EXPECT_EQ(t.cap, 4096u);
  EXPECT_EQ(t.data, s.data) << "same thread reuses its last block";
  EXPECT_EQ(t.data[100], 0xAB);
  Put(t);
}

TEST(Pool, ByteBuffersKeepStorage) {
  auto b = GetBuffer();
  b->resize(1000);
  auto cap = b->capacity();
  auto* raw = b.get();
  PutBuffer(std::move(b));
  auto c = GetBuffer();
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(c->empty());
  EXPECT_GE(c->capacity(), cap);
  PutBuffer(std::move(c));
}

TEST(PoolDeathTest, NegativeSizeIsFatal) {
  EXPECT_DEATH(Get(-1), "alloc.Get: len out of range");
}

}  // namespace
}  // namespace veltrane::pool
