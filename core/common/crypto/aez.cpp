#include "core/common/crypto/aez.h"

#include "core/common/crypto/aesround.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltrane::crypto::aez {
namespace {

using u128 = unsigned __int128;

constexpr uint8_t kZero[16] = {};

// Word-wise: the block XORs are most of AEZ's work besides the rounds.
inline void Xor(uint8_t d[16], const uint8_t a[16], const uint8_t b[16]) {
  uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(d, x, 16);
}
inline void XorIn(uint8_t d[16], const uint8_t a[16]) { Xor(d, d, a); }

// Doubling in GF(2^128) (x^128 + x^7 + x^2 + x + 1, big-endian).
void Dbl(uint8_t x[16]) {
  uint8_t carry = x[0] >> 7;
  for (int i = 0; i < 15; i++) x[i] = uint8_t((x[i] << 1) | (x[i + 1] >> 7));
  x[15] = uint8_t((x[15] << 1) ^ (carry * 0x87));
}

// out = i * x.
void Mul(uint64_t i, const uint8_t x[16], uint8_t out[16]) {
  uint8_t a[16];
  std::memcpy(a, x, 16);
  std::memset(out, 0, 16);
  for (; i; i >>= 1) {
    if (i & 1) XorIn(out, a);
    Dbl(a);
  }
}

// s = block 10* (n < 16 bytes of p).
void Pad(uint8_t s[16], const uint8_t* p, size_t n) {
  std::memset(s, 0, 16);
  if (n) std::memcpy(s, p, n);
  s[n] = 0x80;
}

// AES4 with the round keys (0, J, I, L, 0) and AES10 with (0, I, J, L, I,
// J, L, I, J, L, I): full rounds, the first key (zero) already applied.
void PortableAes4(const Key& k, uint8_t s[16]) {
  aesround::Portable(s, k.J);
  aesround::Portable(s, k.I);
  aesround::Portable(s, k.L);
  aesround::Portable(s, kZero);
}
void PortableAes10(const Key& k, uint8_t s[16]) {
  const uint8_t* keys[3] = {k.I, k.J, k.L};
  for (int r = 0; r < 10; r++) aesround::Portable(s, keys[r % 3]);
}

#if defined(__x86_64__)
__attribute__((target("aes,sse2"))) void NiAes4(const Key& k, uint8_t s[16]) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.J)));
  x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.I)));
  x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k.L)));
  x = _mm_aesenc_si128(x, _mm_setzero_si128());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
}
__attribute__((target("aes,sse2"))) void NiAes10(const Key& k, uint8_t s[16]) {
  const __m128i i = _mm_load_si128(reinterpret_cast<const __m128i*>(k.I));
  const __m128i j = _mm_load_si128(reinterpret_cast<const __m128i*>(k.J));
  const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(k.L));
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  for (int r = 0; r < 3; r++) {
    x = _mm_aesenc_si128(x, i);
    x = _mm_aesenc_si128(x, j);
    x = _mm_aesenc_si128(x, l);
  }
  x = _mm_aesenc_si128(x, i);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
}
#endif

std::atomic<bool> portable{!aesround::CpuHasAesNi()};

inline void Aes4(const Key& k, uint8_t s[16]) {
#if defined(__x86_64__)
  if (!portable.load(std::memory_order_relaxed)) return NiAes4(k, s);
#endif
  PortableAes4(k, s);
}
inline void Aes10(const Key& k, uint8_t s[16]) {
#if defined(__x86_64__)
  if (!portable.load(std::memory_order_relaxed)) return NiAes10(k, s);
#endif
  PortableAes10(k, s);
}

// The offsets of one key: E^{j,i} for j >= 0 is AES4 of the input XOR
// jJ ^ 2^ceil(i/8) I ^ (i mod 8) L, and E^{-1,i} AES10 of the input XOR iL.
struct Offsets {
  Key k;
  uint8_t lm[8][16];  // 0..7 times L

  explicit Offsets(const Key& key) : k(key) { Init(); }
  // lm from k.
  void Init() {
    std::memset(lm[0], 0, 16);
    std::memcpy(lm[1], k.L, 16);
    for (int i = 2; i < 8; i++) {
      if (i % 2 == 0) {
        std::memcpy(lm[i], lm[i / 2], 16);
        Dbl(lm[i]);
      } else {
        Xor(lm[i], lm[i - 1], k.L);
      }
    }
  }
  // d = offset of E^{j,i}, j >= 0.
  void Of(int j, uint64_t i, uint8_t d[16]) const {
    Mul(uint64_t(j), k.J, d);
    uint8_t p[16];
    std::memcpy(p, k.I, 16);
    for (uint64_t e = (i + 7) / 8; e; e--) Dbl(p);
    XorIn(d, p);
    XorIn(d, lm[i % 8]);
  }
  // s = E^{j,i}(in) for a fixed offset d.
  void Apply4(const uint8_t d[16], const uint8_t in[16], uint8_t out[16]) const {
    Xor(out, in, d);
    Aes4(k, out);
  }
  void Apply10(uint64_t i, const uint8_t in[16], uint8_t out[16]) const {
    uint8_t d[16];
    if (i < 8) {
      Xor(out, in, lm[i]);
    } else {
      Mul(i, k.L, d);
      Xor(out, in, d);
    }
    Aes10(k, out);
  }
  void E4(int j, uint64_t i, const uint8_t in[16], uint8_t out[16]) const {
    uint8_t d[16];
    Of(j, i, d);
    Apply4(d, in, out);
  }
};

// Runs of E^{j,1}, E^{j,2}, ... with the offsets kept up to date.
struct Walk {
  const Offsets& o;
  uint8_t jj[16];    // jJ
  uint8_t ipow[16];  // 2^ceil(i/8) I
  uint64_t i = 0;

  Walk(const Offsets& off, int j) : o(off) {
    Mul(uint64_t(j), o.k.J, jj);
    std::memcpy(ipow, o.k.I, 16);
  }
  // Steps to the next i and applies E^{j,i}.
  void Next(const uint8_t in[16], uint8_t out[16]) {
    if (++i % 8 == 1) Dbl(ipow);
    uint8_t d[16];
    Xor(d, jj, ipow);
    XorIn(d, o.lm[i % 8]);
    o.Apply4(d, in, out);
  }
};

// acc ^= the hash term of one vector element, j its tweak.
void HashPart(const Offsets& o, uint8_t acc[16], std::span<const uint8_t> t, int j) {
  uint8_t s[16], f[16];
  if (t.empty()) {
    Pad(s, nullptr, 0);
    o.E4(j, 0, s, f);
    XorIn(acc, f);
    return;
  }
  Walk w(o, j);
  size_t n = t.size();
  const uint8_t* p = t.data();
  for (; n >= 16; n -= 16, p += 16) {
    w.Next(p, f);
    XorIn(acc, f);
  }
  if (n) {
    Pad(s, p, n);
    o.E4(j, 0, s, f);
    XorIn(acc, f);
  }
}

void TauTerm(const Offsets& o, uint64_t tauBits, uint8_t acc[16]) {
  uint8_t t[16] = {};
  for (int b = 0; b < 8; b++) t[15 - b] = uint8_t(tauBits >> (8 * b));
  std::memset(acc, 0, 16);
  HashPart(o, acc, t, 3);
}

void PrfInto(const Offsets& o, const uint8_t delta[16], uint8_t* out, size_t n) {
  uint8_t ctr[16] = {}, s[16], f[16];
  while (n) {
    Xor(s, delta, ctr);
    o.Apply10(3, s, f);
    size_t m = n < 16 ? n : 16;
    std::memcpy(out, f, m);
    out += m;
    n -= m;
    for (int b = 15; b >= 0 && ++ctr[b] == 0; b--) {
    }
  }
}

u128 Load128(const uint8_t b[16]) {
  u128 v = 0;
  for (int i = 0; i < 16; i++) v = (v << 8) | b[i];
  return v;
}
void Store128(u128 v, uint8_t b[16]) {
  for (int i = 15; i >= 0; i--, v >>= 8) b[i] = uint8_t(v);
}
// The m bits of p starting at bit off (big-endian bit order), m <= 124.
u128 GetBits(const uint8_t* p, size_t off, size_t m) {
  u128 v = 0;
  for (size_t b = off; b < off + m; b++) v = (v << 1) | ((p[b / 8] >> (7 - b % 8)) & 1);
  return v;
}
void PutBits(uint8_t* p, size_t off, size_t m, u128 v) {
  for (size_t b = off + m; b-- > off; v >>= 1) {
    uint8_t bit = uint8_t(0x80 >> (b % 8));
    p[b / 8] = uint8_t((p[b / 8] & ~bit) | ((v & 1) ? bit : 0));
  }
}

// Below 16 bytes the first bit is flipped by the rest, so that a ciphertext
// of the other bits cannot be chosen freely.
void TinyFix(const Offsets& o, const uint8_t delta[16], uint8_t* c, size_t n) {
  uint8_t s[16] = {}, f[16];
  std::memcpy(s, c, n);
  s[0] |= 0x80;
  XorIn(s, delta);
  o.E4(0, 3, s, f);
  c[0] ^= f[0] & 0x80;
}

// AEZ-tiny: a Feistel network over the two halves (m bits each) of 1 to 31
// bytes; out may be in.
void Tiny(const Offsets& o, const uint8_t delta[16], const uint8_t* in, size_t n, uint8_t* out, bool decrypt) {
  uint8_t buf[32];
  std::memcpy(buf, in, n);
  const size_t m = 4 * n;
  const int rounds = n == 1 ? 24 : n == 2 ? 16 : n < 16 ? 10 : 8;
  uint8_t d[16];
  o.Of(0, n >= 16 ? 6 : 7, d);
  if (decrypt && n < 16) TinyFix(o, delta, buf, n);
  u128 l = GetBits(buf, 0, m), r = GetBits(buf, m, m);
  for (int step = 0; step < rounds; step++) {
    int i = decrypt ? rounds - 1 - step : step;
    uint8_t s[16], f[16];
    Store128(((r << 1) | 1) << (127 - m), s);
    XorIn(s, delta);
    s[15] ^= uint8_t(i);
    o.Apply4(d, s, f);
    u128 r2 = l ^ (Load128(f) >> (128 - m));
    l = r;
    r = r2;
  }
  PutBits(buf, 0, m, r);
  PutBits(buf, m, m, l);
  if (!decrypt && n < 16) TinyFix(o, delta, buf, n);
  std::memcpy(out, buf, n);
  OPENSSL_cleanse(buf, sizeof buf);
}

// AEZ-core over n >= 32 bytes of in: out receives the first n - 16 bytes
// and last the final 16 (out may be in, last may be in + n - 16).
void Core(const Offsets& o, const uint8_t delta[16], const uint8_t* in, size_t n, uint8_t* out, uint8_t* last,
          bool decrypt) {
  const size_t m = (n - 32) / 32, d = (n - 32) % 32;
  uint8_t e00[16], e04[16], e05[16];
  std::memcpy(e00, o.k.I, 16);  // the offset of E^{0,0}
  o.Of(0, 4, e04);
  o.Of(0, 5, e05);
  uint8_t x[16] = {}, f[16], s[16];
  {
    Walk w1(o, 1);
    for (size_t i = 0; i < m; i++) {
      uint8_t a[16], b[16];
      std::memcpy(a, in + 32 * i, 16);
      std::memcpy(b, in + 32 * i + 16, 16);
      w1.Next(b, f);
      XorIn(a, f);  // W
      o.Apply4(e00, a, f);
      XorIn(b, f);  // X
      std::memcpy(out + 32 * i, a, 16);
      std::memcpy(out + 32 * i + 16, b, 16);
      XorIn(x, b);
    }
  }
  const uint8_t* uv = in + 32 * m;
  if (d) {
    if (d < 16) {
      Pad(s, uv, d);
      o.Apply4(e04, s, f);
      XorIn(x, f);
    } else {
      o.Apply4(e04, uv, f);
      XorIn(x, f);
      Pad(s, uv + 16, d - 16);
      o.Apply4(e05, s, f);
      XorIn(x, f);
    }
  }
  uint8_t mx[16], my[16];
  std::memcpy(mx, in + n - 32, 16);
  std::memcpy(my, in + n - 16, 16);
  const int first = decrypt ? 2 : 1, second = decrypt ? 1 : 2;
  uint8_t sx[16], sy[16], S[16];
  o.E4(0, uint64_t(first), my, f);
  Xor(sx, mx, delta);
  XorIn(sx, x);
  XorIn(sx, f);
  o.Apply10(uint64_t(first), sx, f);
  Xor(sy, my, f);
  Xor(S, sx, sy);
  uint8_t y[16] = {};
  {
    Walk w1(o, 1), w2(o, 2);
    for (size_t i = 0; i < m; i++) {
      uint8_t s2[16], c1[16], c2[16];
      w2.Next(S, s2);
      Xor(c2, out + 32 * i, s2);       // Y
      Xor(c1, out + 32 * i + 16, s2);  // Z
      XorIn(y, c2);
      o.Apply4(e00, c1, f);
      XorIn(c2, f);  // C'
      w1.Next(c2, f);
      XorIn(c1, f);  // C
      std::memcpy(out + 32 * i, c1, 16);
      std::memcpy(out + 32 * i + 16, c2, 16);
    }
  }
  if (d) {
    uint8_t cuv[32];
    o.Apply10(4, S, f);
    size_t u = d < 16 ? d : 16;
    for (size_t b = 0; b < u; b++) cuv[b] = uv[b] ^ f[b];
    if (d < 16) {
      Pad(s, cuv, d);
      o.Apply4(e04, s, f);
      XorIn(y, f);
    } else {
      o.Apply10(5, S, f);
      for (size_t b = 16; b < d; b++) cuv[b] = uv[b] ^ f[b - 16];
      o.Apply4(e04, cuv, f);
      XorIn(y, f);
      Pad(s, cuv + 16, d - 16);
      o.Apply4(e05, s, f);
      XorIn(y, f);
    }
    std::memcpy(out + 32 * m, cuv, d);
  }
  uint8_t cx[16], cy[16];
  o.Apply10(uint64_t(second), sy, f);
  Xor(cy, sx, f);
  o.E4(0, uint64_t(second), cy, f);
  Xor(cx, sy, delta);
  XorIn(cx, y);
  XorIn(cx, f);
  std::memcpy(out + n - 32, cx, 16);
  std::memcpy(last, cy, 16);
}

bool AllZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

void Delta(const Offsets& o, const uint8_t tauTerm[16], std::span<const uint8_t> nonce,
           std::span<const std::span<const uint8_t>> ad, uint8_t delta[16]) {
  std::memcpy(delta, tauTerm, 16);
  HashPart(o, delta, nonce, 4);
  int j = 5;
  for (auto a : ad) HashPart(o, delta, a, j++);
}

void EncryptWith(const Offsets& o, const uint8_t delta[16], size_t tau, std::span<const uint8_t> m, uint8_t* out) {
  if (m.empty()) return PrfInto(o, delta, out, tau);
  const size_t n = m.size() + tau;
  if (out != m.data()) std::memmove(out, m.data(), m.size());
  std::memset(out + m.size(), 0, tau);
  if (n < 32) return Tiny(o, delta, out, n, out, false);
  Core(o, delta, out, n, out, out + n - 16, false);
}

bool DecryptWith(const Offsets& o, const uint8_t delta[16], size_t tau, std::span<const uint8_t> c, uint8_t* out) {
  if (c.size() < tau) return false;
  const size_t n = c.size(), keep = n - tau;
  bool ok;
  if (n == tau) {
    std::vector<uint8_t> want(tau);
    PrfInto(o, delta, want.data(), tau);
    return CRYPTO_memcmp(want.data(), c.data(), tau) == 0;
  }
  if (n < 32) {
    uint8_t buf[32];
    Tiny(o, delta, c.data(), n, buf, true);
    ok = AllZero(buf + keep, tau);
    if (ok) std::memcpy(out, buf, keep);
    OPENSSL_cleanse(buf, sizeof buf);
  } else if (tau == 16) {
    // The authenticator is the last block: nothing behind out is written.
    uint8_t last[16];
    Core(o, delta, c.data(), n, out, last, true);
    ok = AllZero(last, 16);
  } else {
    std::vector<uint8_t> buf(n);
    Core(o, delta, c.data(), n, buf.data(), buf.data() + n - 16, true);
    ok = AllZero(buf.data() + keep, tau);
    if (ok) std::memcpy(out, buf.data(), keep);
    OPENSSL_cleanse(buf.data(), n);
  }
  if (!ok) OPENSSL_cleanse(out, keep);
  return ok;
}

class Aez final : public SessionAead {
 public:
  explicit Aez(std::span<const uint8_t> key) : off_(Key{}) {
    Extract(key, off_.k);
    off_.Init();
    TauTerm(off_, 8 * kTagSize, tauTerm_);
  }
  ~Aez() override { OPENSSL_cleanse(&off_, sizeof off_); }
  size_t NonceSize() const override { return kNonceSize; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    uint8_t delta[16];
    DeltaOf(nonce, aad, delta);
    EncryptWith(off_, delta, kTagSize, pt, out);
  }
  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    uint8_t delta[16];
    DeltaOf(nonce, aad, delta);
    return DecryptWith(off_, delta, kTagSize, ct, out);
  }

 private:
  void DeltaOf(const uint8_t* nonce, std::span<const uint8_t> aad, uint8_t delta[16]) const {
    std::span<const uint8_t> one[1] = {aad};
    Delta(off_, tauTerm_, {nonce, kNonceSize}, aad.empty() ? std::span<const std::span<const uint8_t>>() : one,
          delta);
  }
  Offsets off_;
  uint8_t tauTerm_[16];
};

}  // namespace

void Extract(std::span<const uint8_t> key, Key& k) {
  uint8_t e[48];
  if (key.size() == sizeof e) {
    std::memcpy(e, key.data(), sizeof e);
  } else {
    if (sodium_init() < 0) std::abort();
    crypto_generichash(e, sizeof e, key.data(), key.size(), nullptr, 0);
  }
  std::memcpy(k.I, e, 16);
  std::memcpy(k.J, e + 16, 16);
  std::memcpy(k.L, e + 32, 16);
  OPENSSL_cleanse(e, sizeof e);
}

void E(const Key& k, int j, uint64_t i, const uint8_t in[16], uint8_t out[16]) {
  Offsets o(k);
  if (j < 0) return o.Apply10(i, in, out);
  o.E4(j, i, in, out);
}

void Hash(const Key& k, uint64_t tauBits, std::span<const std::span<const uint8_t>> parts, uint8_t out[16]) {
  Offsets o(k);
  TauTerm(o, tauBits, out);
  int j = 4;
  for (auto p : parts) HashPart(o, out, p, j++);
}

void Prf(const Key& k, const uint8_t delta[16], uint8_t* out, size_t n) { PrfInto(Offsets(k), delta, out, n); }

void Encrypt(const Key& k, std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad, size_t tau,
             std::span<const uint8_t> m, uint8_t* out) {
  Offsets o(k);
  uint8_t t[16], delta[16];
  TauTerm(o, 8 * uint64_t(tau), t);
  Delta(o, t, nonce, ad, delta);
  EncryptWith(o, delta, tau, m, out);
}

bool Decrypt(const Key& k, std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad, size_t tau,
             std::span<const uint8_t> c, uint8_t* out) {
  Offsets o(k);
  uint8_t t[16], delta[16];
  TauTerm(o, 8 * uint64_t(tau), t);
  Delta(o, t, nonce, ad, delta);
  return DecryptWith(o, delta, tau, c, out);
}

bool UsingAesNi() { return !portable.load(); }
void SetPortable(bool p) { portable.store(p || !aesround::CpuHasAesNi()); }

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key) { return std::make_unique<Aez>(key); }

}  // namespace veltrane::crypto::aez
