#include "core/common/crypto/deoxys.h"

#include "core/common/crypto/aesround.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltrane::crypto::deoxys {
namespace {

// TK1 (the tweak) is permuted by h each round: byte i takes byte h[i].
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
constexpr uint8_t kRcon[17] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                               0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

void PermuteH(uint8_t t[16]) {
  uint8_t o[16];
  for (int i = 0; i < 16; i++) o[i] = t[kH[i]];
  std::memcpy(t, o, 16);
}

void PortableEncrypt(const Key& k, const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]) {
  uint8_t t1[16], s[16], stk[16];
  std::memcpy(t1, tweak, 16);
  for (int j = 0; j < 16; j++) s[j] = uint8_t(in[j] ^ k.stk[0][j] ^ t1[j]);
  for (int i = 1; i <= 16; i++) {
    PermuteH(t1);
    for (int j = 0; j < 16; j++) stk[j] = k.stk[i][j] ^ t1[j];
    aesround::Portable(s, stk);
  }
  std::memcpy(out, s, 16);
}

#if defined(__x86_64__)
__attribute__((target("aes,ssse3"))) void NiEncrypt(const Key& k, const uint8_t tweak[16], const uint8_t in[16],
                                                     uint8_t out[16]) {
  const __m128i h = _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8);
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak));
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(k.stk[0])), t1));
  for (int i = 1; i <= 16; i++) {
    t1 = _mm_shuffle_epi8(t1, h);
    s = _mm_aesenc_si128(s, _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(k.stk[i])), t1));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}
#endif

std::atomic<bool> portable{!aesround::CpuHasAesNi()};

constexpr uint8_t kPrefixAD = 0x2, kPrefixADFinal = 0x6, kPrefixMsg = 0x0, kPrefixMsgFinal = 0x4, kPrefixTag = 0x1;

void BlockTweak(uint8_t t[16], uint8_t prefix, uint64_t block) {
  std::memset(t, 0, 8);
  for (int b = 0; b < 8; b++) t[15 - b] = uint8_t(block >> (8 * b));
  t[0] = uint8_t((t[0] & 0x0f) | (prefix << 4));
}

class DeoxysII final : public SessionAead {
 public:
  explicit DeoxysII(std::span<const uint8_t> key) { Expand(key.data(), key_); }
  ~DeoxysII() override { OPENSSL_cleanse(&key_, sizeof key_); }
  size_t NonceSize() const override { return kNonceSize; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    uint8_t tag[16];
    Tag(nonce, pt.data(), pt.size(), aad, tag);
    Stream(nonce, tag, pt.data(), pt.size(), out);
    std::memcpy(out + pt.size(), tag, 16);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    size_t n = ct.size() - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, ct.data() + n, 16);
    Stream(nonce, tag, ct.data(), n, out);
    Tag(nonce, out, n, aad, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, n);
      return false;
    }
    return true;
  }

 private:
  void Absorb(uint8_t auth[16], const uint8_t* p, size_t n, uint8_t full, uint8_t final) const {
    uint8_t t[16], o[16], pad[16];
    uint64_t i = 0;
    for (; n >= 16; n -= 16, p += 16, i++) {
      BlockTweak(t, full, i);
      Encrypt(key_, t, p, o);
      for (int j = 0; j < 16; j++) auth[j] ^= o[j];
    }
    if (n) {
      std::memset(pad, 0, 16);
      std::memcpy(pad, p, n);
      pad[n] = 0x80;
      BlockTweak(t, final, i);
      Encrypt(key_, t, pad, o);
      for (int j = 0; j < 16; j++) auth[j] ^= o[j];
    }
  }

  void Tag(const uint8_t* nonce, const uint8_t* m, size_t n, std::span<const uint8_t> aad, uint8_t tag[16]) const {
    uint8_t auth[16] = {};
    Absorb(auth, aad.data(), aad.size(), kPrefixAD, kPrefixADFinal);
    Absorb(auth, m, n, kPrefixMsg, kPrefixMsgFinal);
    uint8_t t[16];
    t[0] = kPrefixTag << 4;
    std::memcpy(t + 1, nonce, kNonceSize);
    Encrypt(key_, t, auth, tag);
  }

  // in XOR E(tag | 0x80.. XOR block number, 0 || nonce), block by block;
  // out may be in.
  void Stream(const uint8_t* nonce, const uint8_t tag[16], const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t block[16] = {}, t[16], ks[16];
    std::memcpy(block + 1, nonce, kNonceSize);
    for (uint64_t j = 0; n; j++) {
      std::memcpy(t, tag, 16);
      t[0] |= 0x80;
      for (int b = 0; b < 8; b++) t[15 - b] ^= uint8_t(j >> (8 * b));
      Encrypt(key_, t, block, ks);
      size_t m = n < 16 ? n : 16;
      for (size_t i = 0; i < m; i++) out[i] = in[i] ^ ks[i];
      in += m;
      out += m;
      n -= m;
    }
  }

  Key key_;
};

}  // namespace

void Expand(const uint8_t key[32], Key& k) {
  // TK2 takes the key's second half and TK3 its first; each round applies h,
  // then LFSR2 to every TK2 byte and LFSR3 to every TK3 byte.
  uint8_t t2[16], t3[16];
  std::memcpy(t2, key + 16, 16);
  std::memcpy(t3, key, 16);
  for (int i = 0; i <= 16; i++) {
    const uint8_t rc[16] = {1, 2, 4, 8, kRcon[i], kRcon[i], kRcon[i], kRcon[i]};
    for (int j = 0; j < 16; j++) k.stk[i][j] = t2[j] ^ t3[j] ^ rc[j];
    PermuteH(t2);
    PermuteH(t3);
    for (int j = 0; j < 16; j++) {
      uint8_t x = t2[j];
      t2[j] = uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1));
      x = t3[j];
      t3[j] = uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80));
    }
  }
  OPENSSL_cleanse(t2, sizeof t2);
  OPENSSL_cleanse(t3, sizeof t3);
}

void Encrypt(const Key& k, const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]) {
#if defined(__x86_64__)
  if (!portable.load(std::memory_order_relaxed)) return NiEncrypt(k, tweak, in, out);
#endif
  PortableEncrypt(k, tweak, in, out);
}

bool UsingAesNi() { return !portable.load(std::memory_order_relaxed); }
void SetPortable(bool p) { portable.store(p || !aesround::CpuHasAesNi(), std::memory_order_relaxed); }

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key) { return std::make_unique<DeoxysII>(key); }

}  // namespace veltrane::crypto::deoxys
