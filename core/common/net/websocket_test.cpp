#include "core/common/net/websocket.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace veltrane::net {
namespace {

// The key as it stands in the frame header, bytes in order.
uint32_t KeyOf(uint8_t k0, uint8_t k1, uint8_t k2, uint8_t k3) {
  return uint32_t(k0) | uint32_t(k1) << 8 | uint32_t(k2) << 16 | uint32_t(k3) << 24;
}

TEST(MaskWebSocket, UnmasksTheFrameOfRfc6455) {
  // Section 5.7: a masked "Hello" from client to server.
  std::vector<uint8_t> payload = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
  uint32_t key = KeyOf(0x37, 0xfa, 0x21, 0x3d);
  uint32_t next = MaskWebSocket(key, payload);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "Hello");
  // Five bytes in: the key has turned by one byte.
  EXPECT_EQ(next & 0xff, 0xfau);
  EXPECT_EQ(next, KeyOf(0xfa, 0x21, 0x3d, 0x37));
}

TEST(MaskWebSocket, KeyPhaseAcrossLengths) {
  uint32_t key = KeyOf(1, 2, 3, 4);
  for (size_t n : {0u, 4u, 8u, 12u, 128u, 256u}) {
    std::vector<uint8_t> b(n);
    EXPECT_EQ(MaskWebSocket(key, b), key) << n;
  }
  std::vector<uint8_t> b(7);
  EXPECT_EQ(MaskWebSocket(key, b), KeyOf(4, 1, 2, 3));
}

// Every length up to a few blocks, in one go and in random pieces, against
// the byte-by-byte definition.
TEST(MaskWebSocket, MatchesTheDefinitionInOneGoAndInPieces) {
  std::mt19937 rng(1);
  const uint8_t k[4] = {0x9a, 0x01, 0xee, 0x5c};
  uint32_t key = KeyOf(k[0], k[1], k[2], k[3]);
  for (size_t n = 0; n < 700; ++n) {
    std::vector<uint8_t> in(n);
    for (auto& x : in) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want = in;
    for (size_t i = 0; i < n; ++i) want[i] ^= k[i % 4];

    std::vector<uint8_t> whole = in;
    MaskWebSocket(key, whole);
    ASSERT_EQ(whole, want) << "length " << n;

    std::vector<uint8_t> pieces = in;
    uint32_t kk = key;
    for (size_t off = 0; off < n;) {
      size_t len = std::min<size_t>(n - off, rng() % 150);
      kk = MaskWebSocket(kk, std::span<uint8_t>(pieces.data() + off, len));
      off += len;
    }
    ASSERT_EQ(pieces, want) << "length " << n;

    MaskWebSocket(key, whole);
    ASSERT_EQ(whole, in) << "length " << n;
  }
}

TEST(GetWebSocketSecAccept, Keys) {
  struct Case {
    const char* key;
    const char* accept;
  } cases[] = {
      // The sample handshake of RFC 6455 section 1.3.
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // Only the first 24 characters count.
      {"dGhlIHNhbXBsZSBub25jZQ==trailing", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // Short keys are padded with zero bytes to 24, not joined to the GUID
      // ("abc" joined directly would give zwKd5BnoWxQ6GxTxxSmBSHGHX9M=).
      {"abc", "Fx+LgnXkDIeWtCbT9b0IEVk8KUw="},
      {"", "X7sdFi1aZDLMcFz+yURsFmFjwvU="},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.accept) << c.key;
}

}  // namespace
}  // namespace veltrane::net
