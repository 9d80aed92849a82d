#include "core/common/net/websocket.h"
#include "core/common/base64/base64.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace veltrane::net {
namespace {

inline void Xor8(uint8_t* p, uint64_t k) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  w ^= k;
  std::memcpy(p, &w, 8);
}

template <size_t N>
inline void XorBlock(uint8_t* p, uint64_t k) {
  for (size_t i = 0; i < N; i += 8) Xor8(p + i, k);
}

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) {
  uint8_t* p = b.data();
  size_t n = b.size();
  if (n >= 8) {
    // Words are loaded in memory order, so on a big-endian machine the key
    // bytes must be too.
    uint64_t k = static_cast<uint64_t>(key) << 32 | key;
    if constexpr (std::endian::native == std::endian::big) k = __builtin_bswap64(k);
    for (; n >= 128; p += 128, n -= 128) XorBlock<128>(p, k);
    if (n >= 64) XorBlock<64>(p, k), p += 64, n -= 64;
    if (n >= 32) XorBlock<32>(p, k), p += 32, n -= 32;
    if (n >= 16) XorBlock<16>(p, k), p += 16, n -= 16;
    if (n >= 8) XorBlock<8>(p, k), p += 8, n -= 8;
  }
  if (n >= 4) {
    uint32_t k4 = key;
    if constexpr (std::endian::native == std::endian::big) k4 = __builtin_bswap32(k4);
    uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= k4;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) {
    *p ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  uint8_t block[60] = {};
  if (!key.empty()) std::memcpy(block, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block + 24, kGUID.data(), kGUID.size());
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block, sizeof block, digest);
  return base64::Encode(std::span<const uint8_t>(digest, SHA_DIGEST_LENGTH));
}

}  // namespace veltrane::net
