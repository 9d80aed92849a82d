#include "core/common/crypto/rabbit.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <cstring>

namespace veltrane::crypto::rabbit {
namespace {

inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The g function: the square of the 32-bit sum, high word XOR low word.
inline uint32_t G(uint32_t u, uint32_t v) {
  uint64_t s = uint32_t(u + v);
  s *= s;
  return uint32_t(s) ^ uint32_t(s >> 32);
}

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

}  // namespace

Rabbit::Rabbit(std::span<const uint8_t, 16> key) {
  uint32_t k0 = Load32(key.data()), k1 = Load32(key.data() + 4), k2 = Load32(key.data() + 8),
           k3 = Load32(key.data() + 12);
  x_[0] = k0, x_[2] = k1, x_[4] = k2, x_[6] = k3;
  x_[1] = (k3 << 16) | (k2 >> 16), x_[3] = (k0 << 16) | (k3 >> 16);
  x_[5] = (k1 << 16) | (k0 >> 16), x_[7] = (k2 << 16) | (k1 >> 16);
  c_[0] = Rol(k2, 16), c_[2] = Rol(k3, 16), c_[4] = Rol(k0, 16), c_[6] = Rol(k1, 16);
  c_[1] = (k0 & 0xFFFF0000) | (k1 & 0xFFFF), c_[3] = (k1 & 0xFFFF0000) | (k2 & 0xFFFF);
  c_[5] = (k2 & 0xFFFF0000) | (k3 & 0xFFFF), c_[7] = (k3 & 0xFFFF0000) | (k0 & 0xFFFF);
  carry_ = 0;
  for (int i = 0; i < 4; i++) Next();
  for (int j = 0; j < 8; j++) c_[j] ^= x_[(j + 4) & 7];
}

Rabbit::~Rabbit() {
  OPENSSL_cleanse(x_, sizeof x_);
  OPENSSL_cleanse(c_, sizeof c_);
  OPENSSL_cleanse(ks_, sizeof ks_);
}

void Rabbit::SetIV(std::span<const uint8_t, 8> iv) {
  uint32_t i0 = Load32(iv.data()), i2 = Load32(iv.data() + 4);
  uint32_t i1 = (i0 >> 16) | (i2 & 0xFFFF0000), i3 = (i2 << 16) | (i0 & 0x0000FFFF);
  const uint32_t m[4] = {i0, i1, i2, i3};
  for (int j = 0; j < 8; j++) c_[j] ^= m[j & 3];
  for (int i = 0; i < 4; i++) Next();
  used_ = 16;
}

void Rabbit::Next() {
  for (int j = 0; j < 8; j++) {
    uint64_t t = uint64_t(c_[j]) + kA[j] + carry_;
    carry_ = uint32_t(t >> 32);
    c_[j] = uint32_t(t);
  }
  uint32_t g[8];
  for (int j = 0; j < 8; j++) g[j] = G(x_[j], c_[j]);
  x_[0] = g[0] + Rol(g[7], 16) + Rol(g[6], 16);
  x_[1] = g[1] + Rol(g[0], 8) + g[7];
  x_[2] = g[2] + Rol(g[1], 16) + Rol(g[0], 16);
  x_[3] = g[3] + Rol(g[2], 8) + g[1];
  x_[4] = g[4] + Rol(g[3], 16) + Rol(g[2], 16);
  x_[5] = g[5] + Rol(g[4], 8) + g[3];
  x_[6] = g[6] + Rol(g[5], 16) + Rol(g[4], 16);
  x_[7] = g[7] + Rol(g[6], 8) + g[5];
}

void Rabbit::Block() {
  Next();
  const uint32_t s[4] = {x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16), x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16),
                         x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16), x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16)};
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 4; b++) ks_[4 * i + b] = uint8_t(s[i] >> (8 * b));
  used_ = 0;
}

void Rabbit::Xor(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (used_ == 16) Block();
    dst[i] = src[i] ^ ks_[used_++];
  }
}

namespace {

// rabbit128-poly1305: the Poly1305 key is the stream's first 32 bytes, the
// text is XORed with the bytes after them, and the tag covers the
// associated data and the ciphertext each padded to 16 bytes, then both
// lengths as 64-bit little-endian numbers (the RFC 8439 layout).
class RabbitPoly1305 final : public SessionAead {
 public:
  explicit RabbitPoly1305(std::span<const uint8_t> key) : keyed_(key.first<16>()) {}
  size_t NonceSize() const override { return 8; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    Rabbit r = keyed_;
    uint8_t otk[32] = {};
    Start(r, nonce, otk);
    r.Xor(out, pt.data(), pt.size());
    Mac(otk, aad, out, pt.size(), out + pt.size());
    OPENSSL_cleanse(otk, sizeof otk);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    const size_t len = ct.size() - kTagSize;
    Rabbit r = keyed_;
    uint8_t otk[32] = {}, want[16];
    Start(r, nonce, otk);
    Mac(otk, aad, ct.data(), len, want);
    OPENSSL_cleanse(otk, sizeof otk);
    if (CRYPTO_memcmp(want, ct.data() + len, 16) != 0) return false;
    r.Xor(out, ct.data(), len);
    return true;
  }

 private:
  static void Start(Rabbit& r, const uint8_t* nonce, uint8_t otk[32]) {
    r.SetIV(std::span<const uint8_t, 8>(nonce, 8));
    r.Xor(otk, otk, 32);
  }
  static void Mac(const uint8_t otk[32], std::span<const uint8_t> aad, const uint8_t* ct, size_t n, uint8_t tag[16]) {
    static const uint8_t kZero[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, otk);
    crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
    crypto_onetimeauth_poly1305_update(&st, kZero, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    crypto_onetimeauth_poly1305_update(&st, kZero, (16 - n % 16) % 16);
    uint8_t lens[16];
    uint64_t a = aad.size(), c = n;
    for (int i = 0; i < 8; i++) {
      lens[i] = uint8_t(a >> (8 * i));
      lens[8 + i] = uint8_t(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, tag);
    OPENSSL_cleanse(&st, sizeof st);
  }
  Rabbit keyed_;  // the state after key setup, copied for each message
};

}  // namespace

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key) { return std::make_unique<RabbitPoly1305>(key); }

}  // namespace veltrane::crypto::rabbit
