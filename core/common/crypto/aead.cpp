#include "core/common/crypto/aead.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace veltrane::crypto {
namespace {

const EVP_CIPHER* Cipher(AeadKind k) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* c = k == AeadKind::kAES128GCM ? aes128 : k == AeadKind::kAES256GCM ? aes256 : chacha;
  if (!c) throw std::runtime_error("crypto: cipher unavailable");
  return c;
}

EVP_CIPHER_CTX* NewCtx(AeadKind k, std::span<const uint8_t> key, bool enc) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || EVP_CipherInit_ex(c, Cipher(k), nullptr, key.data(), nullptr, enc ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    throw std::runtime_error("crypto: cipher set-up failed");
  }
  return c;
}

}  // namespace

size_t AeadKeySize(AeadKind k) { return k == AeadKind::kAES128GCM ? 16 : 32; }

Aead::Aead(AeadKind kind, std::span<const uint8_t> key) : kind_(kind) {
  if (key.size() != AeadKeySize(kind)) throw std::invalid_argument("crypto: AEAD key of the wrong size");
  enc_ = NewCtx(kind, key, true);
  dec_ = NewCtx(kind, key, false);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Aead::Aead(Aead&& o) noexcept
    : kind_(o.kind_), enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  std::swap(kind_, o.kind_);
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  return *this;
}

void Aead::Seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> pt, uint8_t* out) {
  int n = 0;
  bool ok = EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
            (aad.empty() || EVP_CipherUpdate(enc_, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
            (pt.empty() || EVP_CipherUpdate(enc_, out, &n, pt.data(), int(pt.size())) == 1) &&
            EVP_CipherFinal_ex(enc_, out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out + pt.size()) == 1;
  if (!ok) throw std::runtime_error("crypto: AEAD seal failed");
}

bool Aead::Open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> ct, uint8_t* out) {
  if (ct.size() < kAeadTagSize) return false;
  size_t body = ct.size() - kAeadTagSize;
  int n = 0;
  // An empty body may come with no output buffer at all (an empty vector's
  // data()); the final step writes nothing, but needs a pointer.
  uint8_t none[1];
  return EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
         (aad.empty() || EVP_CipherUpdate(dec_, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
         (body == 0 || EVP_CipherUpdate(dec_, out, &n, ct.data(), int(body)) == 1) &&
         EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize),
                             const_cast<uint8_t*>(ct.data() + body)) == 1 &&
         EVP_CipherFinal_ex(dec_, out ? out + n : none, &n) == 1;
}

}  // namespace veltrane::crypto
