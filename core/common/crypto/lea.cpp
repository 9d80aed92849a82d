#include "core/common/crypto/lea.h"

#include <openssl/crypto.h>

#include <cstring>

namespace veltrane::crypto::lea {
namespace {

inline uint32_t Rol(uint32_t x, int n) {
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t Ror(uint32_t x, int n) { return Rol(x, 32 - n); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++, v >>= 8) p[i] = uint8_t(v);
}

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

class Lea final : public Block128 {
 public:
  explicit Lea(std::span<const uint8_t> key) {
    const size_t words = key.size() / 4;
    rounds_ = key.size() == 16 ? 24 : key.size() == 24 ? 28 : 32;
    uint32_t t[8];
    for (size_t i = 0; i < words; i++) t[i] = Load32(key.data() + 4 * i);
    static constexpr int kShift[6] = {1, 3, 6, 11, 13, 17};
    for (int i = 0; i < rounds_; i++) {
      if (words == 4) {
        uint32_t d = kDelta[i % 4];
        for (int j = 0; j < 4; j++) t[j] = Rol(t[j] + Rol(d, i + j), kShift[j]);
        const uint32_t r[6] = {t[0], t[1], t[2], t[1], t[3], t[1]};
        std::memcpy(rk_[i], r, sizeof r);
      } else if (words == 6) {
        uint32_t d = kDelta[i % 6];
        for (int j = 0; j < 6; j++) rk_[i][j] = t[j] = Rol(t[j] + Rol(d, i + j), kShift[j]);
      } else {
        uint32_t d = kDelta[i % 8];
        for (int j = 0; j < 6; j++) {
          int at = (6 * i + j) % 8;
          rk_[i][j] = t[at] = Rol(t[at] + Rol(d, i + j), kShift[j]);
        }
      }
    }
    OPENSSL_cleanse(t, sizeof t);
  }
  ~Lea() override { OPENSSL_cleanse(rk_, sizeof rk_); }

  void Encrypt(const uint8_t in[16], uint8_t out[16]) const override {
    uint32_t x[4];
    for (int i = 0; i < 4; i++) x[i] = Load32(in + 4 * i);
    for (int i = 0; i < rounds_; i++) {
      const uint32_t* k = rk_[i];
      uint32_t x0 = Rol((x[0] ^ k[0]) + (x[1] ^ k[1]), 9);
      uint32_t x1 = Ror((x[1] ^ k[2]) + (x[2] ^ k[3]), 5);
      uint32_t x2 = Ror((x[2] ^ k[4]) + (x[3] ^ k[5]), 3);
      x[3] = x[0];
      x[0] = x0;
      x[1] = x1;
      x[2] = x2;
    }
    for (int i = 0; i < 4; i++) Store32(out + 4 * i, x[i]);
  }

 private:
  uint32_t rk_[32][6];
  int rounds_;
};

class Aes final : public Block128 {
 public:
  explicit Aes(std::span<const uint8_t> key) : aes_(key) {}
  void Encrypt(const uint8_t in[16], uint8_t out[16]) const override { aes_.Encrypt(in, out); }

 private:
  AesBlock aes_;
};

// GF(2^128) elements as two big-endian halves.
struct U128 {
  uint64_t hi = 0, lo = 0;
};
U128 Load128(const uint8_t* p) {
  U128 r;
  for (int i = 0; i < 8; i++) r.hi = r.hi << 8 | p[i];
  for (int i = 8; i < 16; i++) r.lo = r.lo << 8 | p[i];
  return r;
}
void Store128(uint8_t* p, U128 v) {
  for (int i = 7; i >= 0; i--, v.hi >>= 8) p[i] = uint8_t(v.hi);
  for (int i = 15; i >= 8; i--, v.lo >>= 8) p[i] = uint8_t(v.lo);
}

// x * h in GCM's bit order, without data-dependent branches.
U128 Mul(U128 x, U128 h) {
  U128 z, v = h;
  for (int i = 0; i < 128; i++) {
    uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    uint64_t m = 0 - bit;
    z.hi ^= v.hi & m;
    z.lo ^= v.lo & m;
    uint64_t carry = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (0xe100000000000000ull & carry);
  }
  return z;
}

class Gcm final : public SessionAead {
 public:
  explicit Gcm(std::unique_ptr<Block128> b) : block_(std::move(b)) {
    uint8_t zero[16] = {}, h[16];
    block_->Encrypt(zero, h);
    h_ = Load128(h);
    OPENSSL_cleanse(h, sizeof h);
  }
  ~Gcm() override { OPENSSL_cleanse(&h_, sizeof h_); }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    Ctr(nonce, pt.data(), pt.size(), out);
    Tag(nonce, aad, out, pt.size(), out + pt.size());
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    const size_t len = ct.size() - kTagSize;
    uint8_t want[16];
    Tag(nonce, aad, ct.data(), len, want);
    if (CRYPTO_memcmp(want, ct.data() + len, 16) != 0) return false;
    Ctr(nonce, ct.data(), len, out);
    return true;
  }

 private:
  // The counter blocks after J0 = nonce | 0^31 | 1.
  void Ctr(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t ctr[16], ks[16];
    std::memcpy(ctr, nonce, 12);
    for (uint32_t c = 2; n; c++) {
      ctr[12] = uint8_t(c >> 24), ctr[13] = uint8_t(c >> 16), ctr[14] = uint8_t(c >> 8), ctr[15] = uint8_t(c);
      block_->Encrypt(ctr, ks);
      size_t m = n < 16 ? n : 16;
      for (size_t i = 0; i < m; i++) out[i] = in[i] ^ ks[i];
      in += m;
      out += m;
      n -= m;
    }
  }
  void Absorb(U128& x, const uint8_t* p, size_t n) const {
    for (; n; ) {
      uint8_t b[16] = {};
      size_t m = n < 16 ? n : 16;
      std::memcpy(b, p, m);
      U128 v = Load128(b);
      x.hi ^= v.hi;
      x.lo ^= v.lo;
      x = Mul(x, h_);
      p += m;
      n -= m;
    }
  }
  void Tag(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* ct, size_t n, uint8_t tag[16]) const {
    U128 x;
    Absorb(x, aad.data(), aad.size());
    Absorb(x, ct, n);
    x.hi ^= uint64_t(aad.size()) * 8;
    x.lo ^= uint64_t(n) * 8;
    x = Mul(x, h_);
    uint8_t j0[16] = {}, ek[16];
    std::memcpy(j0, nonce, 12);
    j0[15] = 1;
    block_->Encrypt(j0, ek);
    Store128(tag, x);
    for (int i = 0; i < 16; i++) tag[i] ^= ek[i];
  }

  std::unique_ptr<Block128> block_;
  U128 h_;
};

}  // namespace

std::unique_ptr<Block128> NewLea(std::span<const uint8_t> key) { return std::make_unique<Lea>(key); }
std::unique_ptr<Block128> NewAes(std::span<const uint8_t> key) { return std::make_unique<Aes>(key); }
std::unique_ptr<SessionAead> NewGcm(std::unique_ptr<Block128> block) { return std::make_unique<Gcm>(std::move(block)); }

}  // namespace veltrane::crypto::lea
