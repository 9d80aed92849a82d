// ML-KEM-768 (FIPS 203), the post-quantum half of the X25519MLKEM768 key
// share. OpenSSL 3.0 has no ML-KEM.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::crypto::mlkem768 {

constexpr size_t kEncapsulationKeySize = 1184;
constexpr size_t kDecapsulationKeySize = 2400;
constexpr size_t kCiphertextSize = 1088;
constexpr size_t kSharedSecretSize = 32;
constexpr size_t kSeedSize = 64;  // d || z

using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

struct KeyPair {
  std::vector<uint8_t> ek;  // encapsulation (public) key
  std::vector<uint8_t> dk;  // decapsulation (private) key
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;
  SharedSecret secret;
};

// Deterministic key generation from the 64-byte seed d || z.
KeyPair KeyGen(std::span<const uint8_t, kSeedSize> seed);
// Key generation from the system's random source.
KeyPair GenerateKey();

// Encapsulation to ek with the 32-byte message m; ek of the wrong size or
// holding a coefficient not below q is refused.
Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);

// Decapsulation. A ciphertext that does not re-encrypt to itself gives the
// implicit-rejection secret, never an error; sizes and the key's own hash
// are checked.
Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext);

}  // namespace veltrane::crypto::mlkem768
