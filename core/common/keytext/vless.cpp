#include "core/common/keytext/vless.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/blake3.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

namespace veltrane::vless::encryption {
namespace {

std::string Url(std::span<const uint8_t> b) { return base64::Encode(b, base64::Alphabet::kURL, base64::Padding::kUnpadded); }

std::string Hash(std::span<const uint8_t> pub) {
  std::array<uint8_t, 32> h{};
  crypto::Blake3Hash(pub, h);
  return Url(h);
}

// The given text's bytes, or `size` random bytes when it is empty. The
// error names the length only: the text is a private key.
Result<std::vector<uint8_t>> KeyBytes(std::string_view text, size_t size, std::string_view what) {
  std::vector<uint8_t> out(size);
  if (text.empty()) {
    if (RAND_bytes(out.data(), static_cast<int>(size)) != 1) return Error::New("read random bytes failed");
    return out;
  }
  auto d = base64::Decode(text, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  if (!d) return Error::Format("invalid length of {}: not URL-safe base64", what);
  if (d->size() != size) {
    auto n = d->size();
    OPENSSL_cleanse(d->data(), d->size());
    return Error::Format("invalid length of {}: {} bytes", what, n);
  }
  std::memcpy(out.data(), d->data(), size);
  OPENSSL_cleanse(d->data(), d->size());
  return out;
}

}  // namespace

Result<KeyTexts> GenX25519(std::string_view privateKey) {
  auto b = KeyBytes(privateKey, 32, "X25519 private key");
  if (!b) return b.error();
  std::array<uint8_t, 32> priv{};
  std::memcpy(priv.data(), b->data(), 32);
  OPENSSL_cleanse(b->data(), b->size());
  priv[0] &= 0xf8;
  priv[31] = static_cast<uint8_t>((priv[31] & 0x7f) | 0x40);
  auto pub = crypto::x25519::PublicFromPrivate(priv);
  KeyTexts k{Url(priv), Url(pub), Hash(pub)};
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

Result<KeyTexts> GenMLKEM768(std::string_view seed) {
  auto b = KeyBytes(seed, crypto::mlkem768::kSeedSize, "ML-KEM-768 seed");
  if (!b) return b.error();
  auto kp = crypto::mlkem768::KeyGen(std::span<const uint8_t, crypto::mlkem768::kSeedSize>(b->data(), b->size()));
  KeyTexts k{Url(*b), Url(kp.ek), Hash(kp.ek)};
  OPENSSL_cleanse(b->data(), b->size());
  OPENSSL_cleanse(kp.dk.data(), kp.dk.size());
  return k;
}

}  // namespace veltrane::vless::encryption
