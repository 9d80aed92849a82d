#include "core/common/crypto/keccak.h"

#include <bit>

namespace veltrane::crypto {
namespace {

static_assert(std::endian::native == std::endian::little, "the state is read as little-endian lanes");

constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPi = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

}  // namespace

void Keccak::Permute() {
  uint64_t* a = state_.data();
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; x++) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t t = a[1];
    for (int i = 0; i < 24; i++) {
      uint64_t next = a[kPi[i]];
      a[kPi[i]] = std::rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; x++) row[x] = a[y + x];
      for (int x = 0; x < 5; x++) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

void Keccak::Absorb(std::span<const uint8_t> in) {
  for (uint8_t b : in) {
    bytes()[pos_++] ^= b;
    if (pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
  }
}

void Keccak::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    bytes()[pos_] ^= suffix_;
    bytes()[rate_ - 1] ^= 0x80;
    Permute();
    pos_ = 0;
    squeezing_ = true;
  }
  for (uint8_t& b : out) {
    if (pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
    b = bytes()[pos_++];
  }
}

std::array<uint8_t, 32> Sha3_256(std::span<const uint8_t> in) {
  Keccak k(136, 0x06);
  k.Absorb(in);
  std::array<uint8_t, 32> out;
  k.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Keccak k(72, 0x06);
  k.Absorb(a);
  k.Absorb(b);
  std::array<uint8_t, 64> out;
  k.Squeeze(out);
  return out;
}

}  // namespace veltrane::crypto
