// The AEGIS algorithms over a block type and its operations (AES-NI or
// portable), shared by the two translation units that instantiate them.
#pragma once

#include "core/common/crypto/cipher.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace veltrane::crypto::aegis {

inline constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// The final block: both lengths in bits, little-endian.
inline void Lengths(uint8_t out[16], size_t adLen, size_t msgLen) {
  uint64_t a = uint64_t(adLen) * 8, m = uint64_t(msgLen) * 8;
  for (int i = 0; i < 8; i++) {
    out[i] = uint8_t(a >> (8 * i));
    out[8 + i] = uint8_t(m >> (8 * i));
  }
}

// Ops: B, Load, Store, Xor, And, Round(in, key) = AES round of in, then key.
template <class Ops>
class Aegis128L final : public SessionAead {
  using B = typename Ops::B;

 public:
  explicit Aegis128L(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 16); }
  ~Aegis128L() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return 16; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    B s[8];
    Start(s, nonce, aad);
    const uint8_t* p = pt.data();
    size_t n = pt.size();
    for (; n >= 32; n -= 32, p += 32, out += 32) Encrypt(s, p, out);
    if (n) {
      uint8_t buf[32] = {};
      std::memcpy(buf, p, n);
      Encrypt(s, buf, buf);
      std::memcpy(out, buf, n);
      out += n;
    }
    Finish(s, aad.size(), pt.size(), out);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    const size_t len = ct.size() - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, ct.data() + len, 16);
    B s[8];
    Start(s, nonce, aad);
    const uint8_t* c = ct.data();
    uint8_t* o = out;
    size_t n = len;
    for (; n >= 32; n -= 32, c += 32, o += 32) {
      B z0, z1;
      Stream(s, z0, z1);
      B p0 = Ops::Xor(Ops::Load(c), z0), p1 = Ops::Xor(Ops::Load(c + 16), z1);
      Update(s, p0, p1);
      Ops::Store(o, p0);
      Ops::Store(o + 16, p1);
    }
    if (n) {
      uint8_t buf[32] = {};
      std::memcpy(buf, c, n);
      B z0, z1;
      Stream(s, z0, z1);
      Ops::Store(buf, Ops::Xor(Ops::Load(buf), z0));
      Ops::Store(buf + 16, Ops::Xor(Ops::Load(buf + 16), z1));
      std::memset(buf + n, 0, 32 - n);  // the padding is zeros, not keystream
      Update(s, Ops::Load(buf), Ops::Load(buf + 16));
      std::memcpy(o, buf, n);
    }
    Finish(s, aad.size(), len, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  static void Update(B s[8], B m0, B m1) {
    B t7 = s[7];
    s[7] = Ops::Round(s[6], s[7]);
    s[6] = Ops::Round(s[5], s[6]);
    s[5] = Ops::Round(s[4], s[5]);
    s[4] = Ops::Round(s[3], Ops::Xor(s[4], m1));
    s[3] = Ops::Round(s[2], s[3]);
    s[2] = Ops::Round(s[1], s[2]);
    s[1] = Ops::Round(s[0], s[1]);
    s[0] = Ops::Round(t7, Ops::Xor(s[0], m0));
  }
  static void Stream(const B s[8], B& z0, B& z1) {
    z0 = Ops::Xor(Ops::Xor(s[6], s[1]), Ops::And(s[2], s[3]));
    z1 = Ops::Xor(Ops::Xor(s[2], s[5]), Ops::And(s[6], s[7]));
  }
  static void Encrypt(B s[8], const uint8_t* in, uint8_t* out) {
    B z0, z1;
    Stream(s, z0, z1);
    B m0 = Ops::Load(in), m1 = Ops::Load(in + 16);
    Update(s, m0, m1);
    Ops::Store(out, Ops::Xor(m0, z0));
    Ops::Store(out + 16, Ops::Xor(m1, z1));
  }
  void Start(B s[8], const uint8_t* nonce, std::span<const uint8_t> aad) const {
    B k = Ops::Load(key_), n = Ops::Load(nonce), c0 = Ops::Load(kC0), c1 = Ops::Load(kC1);
    s[0] = Ops::Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = Ops::Xor(k, n);
    s[5] = Ops::Xor(k, c0);
    s[6] = Ops::Xor(k, c1);
    s[7] = Ops::Xor(k, c0);
    for (int i = 0; i < 10; i++) Update(s, n, k);
    const uint8_t* a = aad.data();
    size_t left = aad.size();
    for (; left >= 32; left -= 32, a += 32) Update(s, Ops::Load(a), Ops::Load(a + 16));
    if (left) {
      uint8_t buf[32] = {};
      std::memcpy(buf, a, left);
      Update(s, Ops::Load(buf), Ops::Load(buf + 16));
    }
  }
  static void Finish(B s[8], size_t adLen, size_t msgLen, uint8_t tag[16]) {
    uint8_t lens[16];
    Lengths(lens, adLen, msgLen);
    B t = Ops::Xor(s[2], Ops::Load(lens));
    for (int i = 0; i < 7; i++) Update(s, t, t);
    B x = s[0];
    for (int i = 1; i < 7; i++) x = Ops::Xor(x, s[i]);
    Ops::Store(tag, x);
  }
  uint8_t key_[16];
};

template <class Ops>
class Aegis256 final : public SessionAead {
  using B = typename Ops::B;

 public:
  explicit Aegis256(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~Aegis256() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return 32; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    B s[6];
    Start(s, nonce, aad);
    const uint8_t* p = pt.data();
    size_t n = pt.size();
    for (; n >= 16; n -= 16, p += 16, out += 16) Encrypt(s, p, out);
    if (n) {
      uint8_t buf[16] = {};
      std::memcpy(buf, p, n);
      Encrypt(s, buf, buf);
      std::memcpy(out, buf, n);
      out += n;
    }
    Finish(s, aad.size(), pt.size(), out);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    const size_t len = ct.size() - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, ct.data() + len, 16);
    B s[6];
    Start(s, nonce, aad);
    const uint8_t* c = ct.data();
    uint8_t* o = out;
    size_t n = len;
    for (; n >= 16; n -= 16, c += 16, o += 16) {
      B p = Ops::Xor(Ops::Load(c), Stream(s));
      Update(s, p);
      Ops::Store(o, p);
    }
    if (n) {
      uint8_t buf[16] = {};
      std::memcpy(buf, c, n);
      Ops::Store(buf, Ops::Xor(Ops::Load(buf), Stream(s)));
      std::memset(buf + n, 0, 16 - n);  // the padding is zeros, not keystream
      Update(s, Ops::Load(buf));
      std::memcpy(o, buf, n);
    }
    Finish(s, aad.size(), len, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  static void Update(B s[6], B m) {
    B t5 = s[5];
    s[5] = Ops::Round(s[4], s[5]);
    s[4] = Ops::Round(s[3], s[4]);
    s[3] = Ops::Round(s[2], s[3]);
    s[2] = Ops::Round(s[1], s[2]);
    s[1] = Ops::Round(s[0], s[1]);
    s[0] = Ops::Round(t5, Ops::Xor(s[0], m));
  }
  static B Stream(const B s[6]) { return Ops::Xor(Ops::Xor(Ops::Xor(s[1], s[4]), s[5]), Ops::And(s[2], s[3])); }
  static void Encrypt(B s[6], const uint8_t* in, uint8_t* out) {
    B z = Stream(s);
    B m = Ops::Load(in);
    Update(s, m);
    Ops::Store(out, Ops::Xor(m, z));
  }
  void Start(B s[6], const uint8_t* nonce, std::span<const uint8_t> aad) const {
    B k0 = Ops::Load(key_), k1 = Ops::Load(key_ + 16), n0 = Ops::Load(nonce), n1 = Ops::Load(nonce + 16);
    B c0 = Ops::Load(kC0), c1 = Ops::Load(kC1);
    B k0n0 = Ops::Xor(k0, n0), k1n1 = Ops::Xor(k1, n1);
    s[0] = k0n0;
    s[1] = k1n1;
    s[2] = c1;
    s[3] = c0;
    s[4] = Ops::Xor(k0, c0);
    s[5] = Ops::Xor(k1, c1);
    for (int i = 0; i < 4; i++) {
      Update(s, k0);
      Update(s, k1);
      Update(s, k0n0);
      Update(s, k1n1);
    }
    const uint8_t* a = aad.data();
    size_t left = aad.size();
    for (; left >= 16; left -= 16, a += 16) Update(s, Ops::Load(a));
    if (left) {
      uint8_t buf[16] = {};
      std::memcpy(buf, a, left);
      Update(s, Ops::Load(buf));
    }
  }
  static void Finish(B s[6], size_t adLen, size_t msgLen, uint8_t tag[16]) {
    uint8_t lens[16];
    Lengths(lens, adLen, msgLen);
    B t = Ops::Xor(s[3], Ops::Load(lens));
    for (int i = 0; i < 7; i++) Update(s, t);
    B x = s[0];
    for (int i = 1; i < 6; i++) x = Ops::Xor(x, s[i]);
    Ops::Store(tag, x);
  }
  uint8_t key_[32];
};

// The AES-NI instantiations (aegis_ni.cpp, x86-64 only).
std::unique_ptr<SessionAead> New128LNi(std::span<const uint8_t> key);
std::unique_ptr<SessionAead> New256Ni(std::span<const uint8_t> key);

}  // namespace veltrane::crypto::aegis
