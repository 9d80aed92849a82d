#include "core/common/crypto/ascon.h"

#include <openssl/crypto.h>

#include <cstring>

namespace veltrane::crypto::ascon {
namespace {

inline uint64_t Ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The last `rounds` of the twelve rounds.
void Permute(uint64_t s[5], int rounds) {
  for (int r = 12 - rounds; r < 12; r++) {
    s[2] ^= uint64_t(0xf0 - r * 0x0f);
    s[0] ^= s[4];
    s[4] ^= s[3];
    s[2] ^= s[1];
    uint64_t t0 = ~s[0] & s[1], t1 = ~s[1] & s[2], t2 = ~s[2] & s[3], t3 = ~s[3] & s[4], t4 = ~s[4] & s[0];
    s[0] ^= t1;
    s[1] ^= t2;
    s[2] ^= t3;
    s[3] ^= t4;
    s[4] ^= t0;
    s[1] ^= s[0];
    s[0] ^= s[4];
    s[3] ^= s[2];
    s[2] = ~s[2];
    s[0] ^= Ror(s[0], 19) ^ Ror(s[0], 28);
    s[1] ^= Ror(s[1], 61) ^ Ror(s[1], 39);
    s[2] ^= Ror(s[2], 1) ^ Ror(s[2], 6);
    s[3] ^= Ror(s[3], 10) ^ Ror(s[3], 17);
    s[4] ^= Ror(s[4], 7) ^ Ror(s[4], 41);
  }
}

uint64_t Load(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void Store(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
// Byte j of the rate (big-endian words).
uint8_t GetByte(const uint64_t s[5], size_t j) { return uint8_t(s[j / 8] >> (56 - 8 * (j % 8))); }
void XorByte(uint64_t s[5], size_t j, uint8_t b) { s[j / 8] ^= uint64_t(b) << (56 - 8 * (j % 8)); }

class Ascon final : public SessionAead {
 public:
  Ascon(std::span<const uint8_t> key, bool a)
      : k0_(Load(key.data())), k1_(Load(key.data() + 8)), rate_(a ? 16 : 8), rounds_(a ? 8 : 6),
        iv_(a ? 0x80800c0800000000ull : 0x80400c0600000000ull) {}
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
  }
  size_t NonceSize() const override { return 16; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    uint64_t s[5];
    Start(s, nonce, aad);
    const uint8_t* p = pt.data();
    size_t n = pt.size();
    for (; n >= rate_; n -= rate_, p += rate_, out += rate_) {
      for (size_t w = 0; w < rate_ / 8; w++) {
        s[w] ^= Load(p + 8 * w);
        Store(out + 8 * w, s[w]);
      }
      Permute(s, rounds_);
    }
    for (size_t j = 0; j < n; j++) {
      XorByte(s, j, p[j]);
      out[j] = GetByte(s, j);
    }
    XorByte(s, n, 0x80);
    Finish(s, out + n);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    const size_t len = ct.size() - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, ct.data() + len, 16);
    uint64_t s[5];
    Start(s, nonce, aad);
    const uint8_t* c = ct.data();
    uint8_t* o = out;
    size_t n = len;
    for (; n >= rate_; n -= rate_, c += rate_, o += rate_) {
      for (size_t w = 0; w < rate_ / 8; w++) {
        uint64_t cw = Load(c + 8 * w);
        Store(o + 8 * w, s[w] ^ cw);
        s[w] = cw;
      }
      Permute(s, rounds_);
    }
    for (size_t j = 0; j < n; j++) {
      uint8_t cb = c[j], pb = uint8_t(GetByte(s, j) ^ cb);
      XorByte(s, j, pb);  // the state byte becomes the ciphertext byte
      o[j] = pb;
    }
    XorByte(s, n, 0x80);
    Finish(s, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  void Start(uint64_t s[5], const uint8_t* nonce, std::span<const uint8_t> aad) const {
    s[0] = iv_;
    s[1] = k0_;
    s[2] = k1_;
    s[3] = Load(nonce);
    s[4] = Load(nonce + 8);
    Permute(s, 12);
    s[3] ^= k0_;
    s[4] ^= k1_;
    if (!aad.empty()) {
      const uint8_t* a = aad.data();
      size_t n = aad.size();
      for (; n >= rate_; n -= rate_, a += rate_) {
        for (size_t w = 0; w < rate_ / 8; w++) s[w] ^= Load(a + 8 * w);
        Permute(s, rounds_);
      }
      for (size_t j = 0; j < n; j++) XorByte(s, j, a[j]);
      XorByte(s, n, 0x80);
      Permute(s, rounds_);
    }
    s[4] ^= 1;  // domain separation
  }
  void Finish(uint64_t s[5], uint8_t tag[16]) const {
    size_t w = rate_ / 8;
    s[w] ^= k0_;
    s[w + 1] ^= k1_;
    Permute(s, 12);
    Store(tag, s[3] ^ k0_);
    Store(tag + 8, s[4] ^ k1_);
  }

  uint64_t k0_, k1_;
  size_t rate_;
  int rounds_;
  uint64_t iv_;
};

}  // namespace

std::unique_ptr<SessionAead> New(std::span<const uint8_t> key, bool a) { return std::make_unique<Ascon>(key, a); }

}  // namespace veltrane::crypto::ascon
