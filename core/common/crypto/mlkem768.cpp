#include "core/common/crypto/mlkem768.h"

#include "core/common/crypto/keccak.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace veltrane::crypto::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 for this parameter set
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkeKeyBytes = kPolyBytes * kK;  // 1152

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

constexpr uint32_t PowMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  while (e--) r = r * b % kQ;
  return r;
}
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
constexpr std::array<uint16_t, 128> MakeZetas() {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; i++) z[i] = uint16_t(PowMod(17, BitRev7(i)));
  return z;
}
constexpr std::array<uint16_t, 128> MakeGammas() {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; i++) g[i] = uint16_t(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}
constexpr auto kZetas = MakeZetas();
constexpr auto kGammas = MakeGammas();

inline uint16_t Add(uint32_t a, uint32_t b) { return uint16_t((a + b) % kQ); }
inline uint16_t Sub(uint32_t a, uint32_t b) { return uint16_t((a + kQ - b) % kQ); }
inline uint16_t Mul(uint32_t a, uint32_t b) { return uint16_t(a * b % kQ); }

void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kZetas[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kZetas[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint32_t c0 = (a0 * b0 + Mul(Mul(a1, b1), kGammas[i])) % kQ;
    uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

void SampleNTT(Poly& a, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Keccak xof = Keccak::Shake128();
  xof.Absorb(rho);
  uint8_t ji[2] = {j, i};
  xof.Absorb(ji);
  int n = 0;
  uint8_t block[168];
  while (n < kN) {
    xof.Squeeze(block);
    for (size_t p = 0; p + 3 <= sizeof block && n < kN; p += 3) {
      uint32_t d1 = block[p] | (uint32_t(block[p + 1] & 0x0f) << 8);
      uint32_t d2 = (block[p + 1] >> 4) | (uint32_t(block[p + 2]) << 4);
      if (d1 < kQ) a[n++] = uint16_t(d1);
      if (d2 < kQ && n < kN) a[n++] = uint16_t(d2);
    }
  }
}

// CBD with eta = 2 over PRF(s, b) = SHAKE256(s || b, 128).
void SampleCBD(Poly& f, std::span<const uint8_t, 32> s, uint8_t b) {
  Keccak prf = Keccak::Shake256();
  prf.Absorb(s);
  prf.Absorb(std::span<const uint8_t>(&b, 1));
  uint8_t buf[64 * kEta];
  prf.Squeeze(buf);
  for (int i = 0; i < kN; i++) {
    // Coefficient i takes bits 4i .. 4i+3.
    uint32_t bits = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = Sub(x, y);
  }
}

template <int D>
void Encode(const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; i++) {
    acc |= uint32_t(f[i]) << have;
    have += D;
    while (have >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

template <int D>
void Decode(Poly& f, const uint8_t* in) {
  uint32_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; i++) {
    while (have < D) {
      acc |= uint32_t(*in++) << have;
      have += 8;
    }
    f[i] = uint16_t(acc & ((1u << D) - 1));
    if constexpr (D == 12) f[i] = uint16_t(f[i] % kQ);  // ByteDecode_12 reduces mod q
    acc >>= D;
    have -= D;
  }
}

template <int D>
uint16_t Compress(uint16_t x) {
  // round(2^D * x / q) mod 2^D
  return uint16_t(((uint32_t(x) << (D + 1)) + kQ) / (2 * kQ) & ((1u << D) - 1));
}
template <int D>
uint16_t Decompress(uint16_t y) {
  return uint16_t((uint32_t(y) * kQ + (1u << (D - 1))) >> D);
}

void ExpandA(std::array<Vec, kK>& a, std::span<const uint8_t, 32> rho) {
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) SampleNTT(a[i][j], rho, uint8_t(j), uint8_t(i));
}

// K-PKE key generation: ek_pke (t_hat || rho) and dk_pke (s_hat).
void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk) {
  uint8_t k = kK;
  auto g = Sha3_512(d, std::span<const uint8_t>(&k, 1));
  std::span<const uint8_t, 32> rho(g.data(), 32), sigma(g.data() + 32, 32);
  std::array<Vec, kK> a;
  ExpandA(a, rho);
  Vec s, e;
  uint8_t n = 0;
  for (auto& p : s) SampleCBD(p, sigma, n++);
  for (auto& p : e) SampleCBD(p, sigma, n++);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  for (int i = 0; i < kK; i++) {
    Poly t = e[i];
    for (int j = 0; j < kK; j++) MulAcc(t, a[i][j], s[j]);
    Encode<12>(t, ek + i * kPolyBytes);
    Encode<12>(s[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeyBytes, rho.data(), 32);
  OPENSSL_cleanse(g.data(), g.size());
  for (auto& p : s) OPENSSL_cleanse(p.data(), sizeof p);
}

void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; i++) Decode<12>(t[i], ek + i * kPolyBytes);
  std::array<Vec, kK> a;
  ExpandA(a, std::span<const uint8_t, 32>(ek + kPkeKeyBytes, 32));
  Vec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) SampleCBD(p, r, n++);
  for (auto& p : e1) SampleCBD(p, r, n++);
  SampleCBD(e2, r, n);
  for (auto& p : y) NTT(p);
  for (int i = 0; i < kK; i++) {
    Poly u{};
    for (int j = 0; j < kK; j++) MulAcc(u, a[j][i], y[j]);
    InverseNTT(u);
    for (int x = 0; x < kN; x++) u[x] = Compress<kDu>(Add(u[x], e1[i][x]));
    Encode<kDu>(u, c + i * 320);
  }
  Poly v{};
  for (int j = 0; j < kK; j++) MulAcc(v, t[j], y[j]);
  InverseNTT(v);
  Poly mu;
  Decode<1>(mu, m.data());
  for (int x = 0; x < kN; x++) v[x] = Compress<kDv>(Add(Add(v[x], e2[x]), Decompress<1>(mu[x])));
  Encode<kDv>(v, c + kK * 320);
}

void PkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Poly w{};
  for (int i = 0; i < kK; i++) {
    Poly u, s;
    Decode<kDu>(u, c + i * 320);
    for (auto& x : u) x = Decompress<kDu>(x);
    NTT(u);
    Decode<12>(s, dk + i * kPolyBytes);
    MulAcc(w, s, u);
    OPENSSL_cleanse(s.data(), sizeof s);
  }
  InverseNTT(w);
  Poly v;
  Decode<kDv>(v, c + kK * 320);
  for (int x = 0; x < kN; x++) w[x] = Compress<1>(Sub(Decompress<kDv>(v[x]), w[x]));
  Encode<1>(w, m);
  OPENSSL_cleanse(w.data(), sizeof w);
}

// Every 12-bit value of the key's polynomials must be below q (the decoder
// reduces, so the raw values are read here).
bool ModulusOK(std::span<const uint8_t> ek) {
  for (size_t p = 0; p < kPkeKeyBytes; p += 3) {
    uint32_t d1 = ek[p] | (uint32_t(ek[p + 1] & 0x0f) << 8);
    uint32_t d2 = (ek[p + 1] >> 4) | (uint32_t(ek[p + 2]) << 4);
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

Encapsulation EncapsulateInternal(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  auto h = Sha3_256(ek);
  auto g = Sha3_512(m, h);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(g.data() + 32, 32), out.ciphertext.data());
  std::memcpy(out.secret.data(), g.data(), 32);
  OPENSSL_cleanse(g.data(), g.size());
  return out;
}

}  // namespace

KeyPair KeyGen(std::span<const uint8_t, kSeedSize> seed) {
  KeyPair kp;
  kp.ek.resize(kEncapsulationKeySize);
  kp.dk.resize(kDecapsulationKeySize);
  PkeKeyGen(std::span<const uint8_t, 32>(seed.data(), 32), kp.ek.data(), kp.dk.data());
  uint8_t* p = kp.dk.data() + kPkeKeyBytes;
  std::memcpy(p, kp.ek.data(), kEncapsulationKeySize);
  p += kEncapsulationKeySize;
  auto h = Sha3_256(kp.ek);
  std::memcpy(p, h.data(), 32);
  std::memcpy(p + 32, seed.data() + 32, 32);
  return kp;
}

KeyPair GenerateKey() {
  std::array<uint8_t, kSeedSize> seed;
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) throw std::runtime_error("ML-KEM: random source failed");
  KeyPair kp = KeyGen(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  if (ek.size() != kEncapsulationKeySize) return Error::New("ML-KEM-768: invalid encapsulation key size");
  if (!ModulusOK(ek)) return Error::New("ML-KEM-768: invalid encapsulation key");
  return EncapsulateInternal(ek, m);
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  std::array<uint8_t, 32> m;
  if (RAND_bytes(m.data(), int(m.size())) != 1) return Error::New("ML-KEM-768: random source failed");
  auto r = EncapsulateWith(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return r;
}

Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext) {
  if (dk.size() != kDecapsulationKeySize) return Error::New("ML-KEM-768: invalid decapsulation key size");
  if (ciphertext.size() != kCiphertextSize) return Error::New("ML-KEM-768: invalid ciphertext size");
  auto ek = dk.subspan(kPkeKeyBytes, kEncapsulationKeySize);
  auto h = dk.subspan(kPkeKeyBytes + kEncapsulationKeySize, 32);
  auto z = dk.subspan(kPkeKeyBytes + kEncapsulationKeySize + 32, 32);
  auto hek = Sha3_256(ek);
  if (CRYPTO_memcmp(hek.data(), h.data(), 32) != 0) return Error::New("ML-KEM-768: invalid decapsulation key");

  std::array<uint8_t, 32> m;
  PkeDecrypt(dk.data(), ciphertext.data(), m.data());
  auto g = Sha3_512(m, h);
  std::array<uint8_t, kCiphertextSize> again;
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(g.data() + 32, 32), again.data());

  SharedSecret reject;
  Keccak j = Keccak::Shake256();
  j.Absorb(z);
  j.Absorb(ciphertext);
  j.Squeeze(reject);

  // Constant-time choice between the decrypted key and the rejection key.
  uint8_t differ = CRYPTO_memcmp(again.data(), ciphertext.data(), kCiphertextSize) != 0;
  uint8_t mask = uint8_t(-differ);
  SharedSecret out;
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t((g[i] & ~mask) | (reject[i] & mask));
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(g.data(), g.size());
  return out;
}

}  // namespace veltrane::crypto::mlkem768
