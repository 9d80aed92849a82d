// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 (HPKE KEM 0x647a, the
// "mlkem768x25519" of age): a 32-byte seed expands to both key pairs; the
// shared secret is SHA3-256 over both secrets, the X25519 share and key,
// and the KEM's label.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::crypto::xwing {

constexpr size_t kSeedSize = 32;
constexpr size_t kPublicKeySize = 1216;   // ML-KEM-768 key || X25519 key
constexpr size_t kCiphertextSize = 1120;  // ML-KEM-768 ciphertext || X25519 share
constexpr size_t kRandomSize = 64;        // ML-KEM message || X25519 ephemeral key
constexpr uint16_t kHpkeKem = 0x647a;

using Seed = std::array<uint8_t, kSeedSize>;
using SharedSecret = std::array<uint8_t, 32>;

std::vector<uint8_t> PublicKey(std::span<const uint8_t, kSeedSize> seed);

struct Encapsulation {
  std::vector<uint8_t> ciphertext;
  SharedSecret secret;
};
// With fixed randomness (tests); Encapsulate draws it.
Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> publicKey, std::span<const uint8_t, kRandomSize> rand);
Result<Encapsulation> Encapsulate(std::span<const uint8_t> publicKey);
Result<SharedSecret> Decapsulate(std::span<const uint8_t> ciphertext, std::span<const uint8_t, kSeedSize> seed);

}  // namespace veltrane::crypto::xwing
