#include "core/common/crypto/hpke.h"

#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>

#include <limits>
#include <string_view>

namespace veltrane::crypto::hpke {
namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void Append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void Append16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Bytes KemSuite() {
  Bytes s;
  Append(s, "KEM");
  Append16(s, kKemX25519HkdfSha256);
  return s;
}

uint16_t AeadID(AeadKind k) {
  switch (k) {
    case AeadKind::kAES128GCM: return kAeadAes128Gcm;
    case AeadKind::kAES256GCM: return kAeadAes256Gcm;
    case AeadKind::kChaCha20Poly1305: return kAeadChaCha20Poly1305;
  }
  return 0;
}

Bytes HpkeSuite(AeadKind k, uint16_t kem = kKemX25519HkdfSha256) {
  Bytes s;
  Append(s, "HPKE");
  Append16(s, kem);
  Append16(s, kKdfHkdfSha256);
  Append16(s, AeadID(k));
  return s;
}

Bytes LabeledExtract(const Bytes& suite, std::span<const uint8_t> salt, std::string_view label,
                     std::span<const uint8_t> ikm) {
  Bytes in;
  Append(in, "HPKE-v1");
  Append(in, suite);
  Append(in, label);
  Append(in, ikm);
  Bytes out = HKDFExtract(Hash::kSHA256, salt, in);
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

Bytes LabeledExpand(const Bytes& suite, std::span<const uint8_t> prk, std::string_view label,
                    std::span<const uint8_t> info, size_t len) {
  Bytes in;
  Append16(in, uint16_t(len));
  Append(in, "HPKE-v1");
  Append(in, suite);
  Append(in, label);
  Append(in, info);
  Bytes out(len);
  HKDFExpand(Hash::kSHA256, prk, in, out);
  return out;
}

Bytes ExtractAndExpand(std::span<const uint8_t> dh, std::span<const uint8_t> kem_context) {
  Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  Bytes out = LabeledExpand(suite, prk, "shared_secret", kem_context, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

}  // namespace

std::unique_ptr<Context> KeyScheduleBase(uint16_t kem, AeadKind aead, std::span<const uint8_t> shared,
                                         std::span<const uint8_t> info) {
  Bytes suite = HpkeSuite(aead, kem);
  Bytes ctx{0x00};  // mode_base
  Append(ctx, LabeledExtract(suite, {}, "psk_id_hash", {}));
  Append(ctx, LabeledExtract(suite, {}, "info_hash", info));
  Bytes secret = LabeledExtract(suite, shared, "secret", {});
  Bytes key = LabeledExpand(suite, secret, "key", ctx, AeadKeySize(aead));
  Bytes nonce = LabeledExpand(suite, secret, "base_nonce", ctx, kAeadNonceSize);
  auto out = std::make_unique<Context>(aead, key, std::span<const uint8_t, kAeadNonceSize>(nonce.data(), kAeadNonceSize));
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

namespace {

std::unique_ptr<Context> KeySchedule(AeadKind aead, std::span<const uint8_t> shared, std::span<const uint8_t> info) {
  return KeyScheduleBase(kKemX25519HkdfSha256, aead, shared, info);
}

}  // namespace

std::optional<AeadKind> AeadFromID(uint16_t id) {
  switch (id) {
    case kAeadAes128Gcm: return AeadKind::kAES128GCM;
    case kAeadAes256Gcm: return AeadKind::kAES256GCM;
    case kAeadChaCha20Poly1305: return AeadKind::kChaCha20Poly1305;
    default: return std::nullopt;
  }
}

KeyPair DeriveKeyPair(std::span<const uint8_t> ikm) {
  Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(suite, prk, "sk", {}, 32);
  KeyPair kp;
  std::copy(sk.begin(), sk.end(), kp.priv.begin());
  kp.pub = x25519::PublicFromPrivate(kp.priv);
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(sk.data(), sk.size());
  return kp;
}

std::array<uint8_t, kAeadNonceSize> Context::Nonce() const {
  auto n = base_nonce_;
  for (int i = 0; i < 8; i++) n[kAeadNonceSize - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

std::vector<uint8_t> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> pt) {
  // A 64-bit counter never reaches the 96-bit limit, but it must not wrap.
  if (seq_ == std::numeric_limits<uint64_t>::max()) throw std::runtime_error("hpke: message limit reached");
  std::vector<uint8_t> out(pt.size() + kAeadTagSize);
  aead_.Seal(Nonce(), aad, pt, out.data());
  seq_++;
  return out;
}

Result<std::vector<uint8_t>> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ct) {
  if (ct.size() < kAeadTagSize || seq_ == std::numeric_limits<uint64_t>::max())
    return Error::New("hpke: message open failed");
  std::vector<uint8_t> out(ct.size() - kAeadTagSize);
  if (!aead_.Open(Nonce(), aad, ct, out.data())) return Error::New("hpke: message open failed");
  seq_++;
  return out;
}

Result<Sender> SetupBaseS(AeadKind aead, std::span<const uint8_t, 32> pkR, std::span<const uint8_t> info,
                          std::span<const uint8_t> ikmE) {
  KeyPair e;
  if (ikmE.empty()) {
    e.priv = x25519::GeneratePrivate();
    e.pub = x25519::PublicFromPrivate(e.priv);
  } else {
    e = DeriveKeyPair(ikmE);
  }
  auto dh = x25519::Shared(e.priv, pkR);
  OPENSSL_cleanse(e.priv.data(), e.priv.size());
  if (!dh) return Error::Wrap("hpke: encapsulation", dh.error());
  Bytes kem_context(e.pub.begin(), e.pub.end());
  Append(kem_context, pkR);
  Bytes shared = ExtractAndExpand(*dh, kem_context);
  OPENSSL_cleanse(dh->data(), dh->size());
  Sender s{e.pub, KeySchedule(aead, shared, info)};
  OPENSSL_cleanse(shared.data(), shared.size());
  return s;
}

Result<std::unique_ptr<Context>> SetupBaseR(AeadKind aead, std::span<const uint8_t> enc,
                                            std::span<const uint8_t, 32> skR, std::span<const uint8_t> info) {
  if (enc.size() != 32) return Error::New("hpke: invalid encapsulated key");
  auto dh = x25519::Shared(skR, std::span<const uint8_t, 32>(enc.data(), 32));
  if (!dh) return Error::Wrap("hpke: decapsulation", dh.error());
  Bytes kem_context(enc.begin(), enc.end());
  Append(kem_context, x25519::PublicFromPrivate(skR));
  Bytes shared = ExtractAndExpand(*dh, kem_context);
  OPENSSL_cleanse(dh->data(), dh->size());
  auto ctx = KeySchedule(aead, shared, info);
  OPENSSL_cleanse(shared.data(), shared.size());
  return ctx;
}

}  // namespace veltrane::crypto::hpke
