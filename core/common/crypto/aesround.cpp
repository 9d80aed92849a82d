#include "core/common/crypto/aesround.h"

#include <array>
#include <cstddef>

namespace veltrane::crypto::aesround {
namespace {

constexpr uint8_t XTime(uint8_t x) { return uint8_t((x << 1) ^ ((x >> 7) * 0x1b)); }

// The AES S-box, from the inverse in GF(2^8) and the affine map.
const std::array<uint8_t, 256>& SBox() {
  static const std::array<uint8_t, 256> s = [] {
    std::array<uint8_t, 256> t{};
    auto mul = [](uint8_t a, uint8_t b) {
      uint8_t r = 0;
      for (; b; b >>= 1, a = XTime(a))
        if (b & 1) r ^= a;
      return r;
    };
    for (int x = 0; x < 256; x++) {
      uint8_t inv = 0;
      for (int y = 1; x && y < 256; y++)
        if (mul(uint8_t(x), uint8_t(y)) == 1) {
          inv = uint8_t(y);
          break;
        }
      uint8_t v = inv, r = inv;
      for (int i = 0; i < 4; i++) {
        r = uint8_t((r << 1) | (r >> 7));
        v ^= r;
      }
      t[size_t(x)] = v ^ 0x63;
    }
    return t;
  }();
  return s;
}

}  // namespace

void Portable(uint8_t s[16], const uint8_t k[16]) {
  const auto& sb = SBox();
  uint8_t t[16];
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) t[r + 4 * c] = sb[s[r + 4 * ((c + r) % 4)]];
  for (int c = 0; c < 4; c++) {
    uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
    s[4 * c] = uint8_t(XTime(a0) ^ XTime(a1) ^ a1 ^ a2 ^ a3 ^ k[4 * c]);
    s[4 * c + 1] = uint8_t(a0 ^ XTime(a1) ^ XTime(a2) ^ a2 ^ a3 ^ k[4 * c + 1]);
    s[4 * c + 2] = uint8_t(a0 ^ a1 ^ XTime(a2) ^ XTime(a3) ^ a3 ^ k[4 * c + 2]);
    s[4 * c + 3] = uint8_t(XTime(a0) ^ a0 ^ a1 ^ a2 ^ XTime(a3) ^ k[4 * c + 3]);
  }
}

bool CpuHasAesNi() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

}  // namespace veltrane::crypto::aesround
