#include "core/common/buf/buf.h"

#include <gtest/gtest.h>

namespace veltrane::buf {
namespace {

TEST(Buffer, NewPacketIsEmptyAndManaged) {
  auto b = Buffer::NewPacket();
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.FreeLen(), 16384u);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(b.IsManaged());
  b.Release();
  EXPECT_FALSE(b.IsManaged());
  b.Release();  // a second release finds nothing to give back
}

TEST(Buffer, NewSizeBoundaries) {
  EXPECT_EQ(Buffer::NewSize(0).Cap(), 0u);
  auto a = Buffer::NewSize(65535);
  EXPECT_TRUE(a.IsManaged());
  EXPECT_EQ(a.Cap(), 65535u);
  auto big = Buffer::NewSize(65536);
  EXPECT_FALSE(big.IsManaged());
  EXPECT_EQ(big.Cap(), 65536u);
}

TEST(Buffer, WriteAdvanceAndShortBuffer) {
  uint8_t area[4];
  auto b = Buffer::With(area);
  std::error_code ec;
  const uint8_t in[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(b.Write(in, ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.Write(in, ec), 0u);
  EXPECT_EQ(ec, NetErrc::short_buffer);
  EXPECT_EQ(b.Write({}, ec), 0u);
  EXPECT_FALSE(ec);
  b.Advance(1);
  EXPECT_EQ(b.Len(), 3u);
  EXPECT_EQ(b.Bytes()[0], 2);
}

TEST(Buffer, AsWrapsContentAndMoveTransfersOwnership) {
  uint8_t area[3] = {7, 8, 9};
  auto b = Buffer::As(area);
  EXPECT_EQ(b.Len(), 3u);
  EXPECT_EQ(b.FreeLen(), 0u);
  auto p = Buffer::NewPacket();
  Buffer q = std::move(p);
  EXPECT_TRUE(q.IsManaged());
  EXPECT_FALSE(p.IsManaged());  // NOLINT(bugprone-use-after-move)
}

TEST(Buffer, OverCapUsesSpareStorage) {
  auto b = Buffer::NewSize(100);  // a 128-byte block
  b.OverCap(28);
  EXPECT_EQ(b.Cap(), 128u);
  EXPECT_DEATH(b.OverCap(1), "over cap");
}

}  // namespace
}  // namespace veltrane::buf
