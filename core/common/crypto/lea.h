// LEA, the 128-bit block cipher of KS X 3246 (16, 24 or 32-byte keys), and
// GCM (NIST SP 800-38D, 12-byte nonce, 16-byte tag) over any 128-bit block
// cipher: the LEA-GCM AEADs, reached through NewSessionAead.
#pragma once

#include "core/common/crypto/cipher.h"

#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::crypto::lea {

class Block128 {
 public:
  virtual ~Block128() = default;
  // out may be in.
  virtual void Encrypt(const uint8_t in[16], uint8_t out[16]) const = 0;
};

// key of 16, 24 or 32 bytes.
std::unique_ptr<Block128> NewLea(std::span<const uint8_t> key);
// AES through the same interface, so GCM can be checked against OpenSSL's.
std::unique_ptr<Block128> NewAes(std::span<const uint8_t> key);
std::unique_ptr<SessionAead> NewGcm(std::unique_ptr<Block128> block);

}  // namespace veltrane::crypto::lea
