// The AEADs of TLS 1.3 and HPKE on OpenSSL ciphers fetched once. One Aead
// holds its key schedule, so a record costs no key set-up.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;

namespace veltrane::crypto {

enum class AeadKind { kAES128GCM, kAES256GCM, kChaCha20Poly1305 };

constexpr size_t kAeadTagSize = 16;
constexpr size_t kAeadNonceSize = 12;
size_t AeadKeySize(AeadKind k);

class Aead {
 public:
  // key must have AeadKeySize(kind) bytes.
  Aead(AeadKind kind, std::span<const uint8_t> key);
  ~Aead();
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  AeadKind kind() const { return kind_; }
  // out gets pt.size() + kAeadTagSize bytes; out may be pt itself when it has room.
  void Seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> pt, uint8_t* out);
  // out gets ct.size() - kAeadTagSize bytes (out may be ct itself); false when
  // the tag does not verify.
  bool Open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> ct, uint8_t* out);

 private:
  AeadKind kind_;
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

}  // namespace veltrane::crypto
