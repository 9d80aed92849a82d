// Rabbit (RFC 4503): a stream cipher with a 16-byte key and an 8-byte IV;
// and the rabbit128-poly1305 AEAD built on it the way ChaCha20-Poly1305 is
// built on ChaCha20 (see docs/architecture.md).
#pragma once

#include "core/common/crypto/cipher.h"

#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::crypto::rabbit {

class Rabbit {
 public:
  // Key setup only; SetIV starts a stream from it.
  explicit Rabbit(std::span<const uint8_t, 16> key);
  ~Rabbit();
  Rabbit(const Rabbit&) = default;
  Rabbit& operator=(const Rabbit&) = default;
  void SetIV(std::span<const uint8_t, 8> iv);
  // dst = src XOR the next n keystream bytes; dst may be src.
  void Xor(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  void Next();
  void Block();
  uint32_t x_[8], c_[8], carry_;
  uint8_t ks_[16];
  size_t used_ = 16;  // of ks_
};

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key);

}  // namespace veltrane::crypto::rabbit
