#include "core/transport/tlsmirror/keys.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/hash.h"

#include <algorithm>
#include <limits>
#include <string>

namespace veltrane::transport::tlsmirror {
namespace {

constexpr std::string_view kEncryptionLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption";
constexpr std::string_view kNonceMaskLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask";
constexpr std::string_view kWatermarkKeyLabel = "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption";
constexpr std::string_view kWatermarkNonceLabel = "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask";
constexpr std::string_view kSecondaryLabel = "v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary";

Error CheckPrimary(std::span<const uint8_t> primary) {
  if (primary.size() != 32) return Error::New("tlsmirror: invalid primary key size");
  return {};
}

Bytes SessionPRK(std::span<const uint8_t> primary, HandshakeRandom cr, HandshakeRandom sr) {
  Bytes prk(primary.begin(), primary.end());
  prk.insert(prk.end(), cr.begin(), cr.end());
  prk.insert(prk.end(), sr.begin(), sr.end());
  return prk;
}

void Expand(std::span<const uint8_t> prk, std::string_view label, std::string_view suffix, std::span<uint8_t> out) {
  std::string info(label);
  info += suffix;
  crypto::HKDFExpand(crypto::Hash::kSHA256, prk,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(info.data()), info.size()), out);
}

uint64_t Random64() {
  uint64_t v = 0;
  crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace

Result<int64_t> Duration(const TimeSpec& t) {
  uint64_t d = t.BaseNanoseconds;
  if (const uint64_t m = t.UniformRandomMultiplierNanoseconds) {
    // A uniform draw: values of the last, partial run of m are drawn again.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % m;
    uint64_t r = Random64();
    while (r >= limit) r = Random64();
    d += r % m;
  }
  if (d < t.BaseNanoseconds || d > uint64_t(std::numeric_limits<int64_t>::max()))
    return Error::New("tlsmirror: time spec out of range");
  return int64_t(d);
}

Result<std::array<uint8_t, 32>> DecodePrimaryKey(std::string_view text) {
  if (text.empty()) return Error::New("missing tlsmirror primary key");
  auto raw = base64::Decode(text, base64::Alphabet::kStd, base64::Padding::kPadded);
  if (!raw || raw->size() != 32 || text.size() != 44)
    return Error::New("tlsmirror primary key must be standard base64 and decode to 32 bytes");
  std::array<uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

Result<RecordKey> deriveEncryptionKey(std::span<const uint8_t> primary, std::string_view suffix,
                                      HandshakeRandom clientRandom, HandshakeRandom serverRandom) {
  if (Error err = CheckPrimary(primary)) return err;
  const Bytes prk = SessionPRK(primary, clientRandom, serverRandom);
  RecordKey k;
  Expand(prk, kEncryptionLabel, suffix, k.key);
  Expand(prk, kNonceMaskLabel, suffix, k.nonceMask);
  return k;
}

Result<WatermarkKey> deriveSequenceWatermarkingKey(std::span<const uint8_t> primary, std::string_view suffix,
                                                   HandshakeRandom clientRandom, HandshakeRandom serverRandom) {
  if (Error err = CheckPrimary(primary)) return err;
  const Bytes prk = SessionPRK(primary, clientRandom, serverRandom);
  WatermarkKey k;
  Expand(prk, kWatermarkKeyLabel, suffix, k.key);
  Expand(prk, kWatermarkNonceLabel, suffix, k.nonce);
  return k;
}

Result<std::unique_ptr<crypto::Keystream>> newSequenceWatermark(std::span<const uint8_t> primary,
                                                                std::string_view suffix, HandshakeRandom clientRandom,
                                                                HandshakeRandom serverRandom) {
  auto k = deriveSequenceWatermarkingKey(primary, suffix, clientRandom, serverRandom);
  if (!k) return k.error();
  return crypto::NewKeystream(crypto::StreamAlg::kXChaCha20, k->key, k->nonce, false);
}

Result<std::array<uint8_t, 16>> deriveSecondaryKey(std::span<const uint8_t> primary, std::string_view label) {
  if (Error err = CheckPrimary(primary)) return err;
  std::array<uint8_t, 16> out{};
  Expand(primary, kSecondaryLabel, label, out);
  return out;
}

XorNonceAead::XorNonceAead(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> mask)
    : aead_(crypto::AeadKind::kAES128GCM, key) {
  std::copy(mask.begin(), mask.end(), mask_.begin());
}

Result<std::shared_ptr<XorNonceAead>> XorNonceAead::New(std::span<const uint8_t, 16> key, std::span<const uint8_t> mask) {
  if (mask.size() != 12) return Error::New("tlsmirror: invalid nonce mask size");
  return std::shared_ptr<XorNonceAead>(new XorNonceAead(key, mask.first<12>()));
}

std::array<uint8_t, 12> XorNonceAead::Nonce(std::span<const uint8_t, kNonceSize> n) const {
  std::array<uint8_t, 12> out = mask_;
  for (size_t i = 0; i < kNonceSize; ++i) out[4 + i] ^= n[i];
  return out;
}

void XorNonceAead::Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + plaintext.size() + kOverhead);
  const auto n = Nonce(nonce);
  aead_.Seal(n, {}, plaintext, out.data() + at);
}

bool XorNonceAead::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ciphertext, Bytes& out) {
  if (ciphertext.size() < kOverhead) return false;
  const size_t at = out.size();
  out.resize(at + ciphertext.size() - kOverhead);
  const auto n = Nonce(nonce);
  if (!aead_.Open(n, {}, ciphertext, out.data() + at)) {
    out.resize(at);
    return false;
  }
  return true;
}

const std::array<uint8_t, 8>& NonceCounter::Next() {
  for (auto& b : next_)
    if (++b != 0) break;
  return next_;
}

void Encryptor::Seal(Bytes& out, std::span<const uint8_t> plaintext) { aead_->Seal(counter_.Next(), plaintext, out); }

Error Decryptor::Open(Bytes& out, std::span<const uint8_t> ciphertext) {
  if (!pending_) pending_ = counter_.Next();
  if (!aead_->Open(*pending_, ciphertext, out)) return Error::New("tlsmirror: record authentication failed");
  pending_.reset();
  return {};
}

}  // namespace veltrane::transport::tlsmirror
