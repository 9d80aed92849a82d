// AEZ v5 (Hoang, Krovetz and Rogaway): a tweakable block cipher of AES4
// and AES10 rounds under the three 128-bit keys I, J and L that Extract
// makes, AEZ-hash over the tweak vector ([tau]_128, nonce, data...),
// AEZ-tiny below 32 bytes, AEZ-core above, AEZ-prf for an empty message.
// The functions below are the definition's, for the vectors; the
// Shadowsocks form is NewAead.
#pragma once

#include "core/common/crypto/cipher.h"

#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::crypto::aez {

// The AEAD: a 48-byte key (Extract keeps it as it is), a 12-byte nonce as
// AEZ's nonce, the associated data as one vector element when there is
// any (none when it is empty), and a 16-byte authenticator.
inline constexpr size_t kKeySize = 48;
inline constexpr size_t kNonceSize = 12;

struct Key {
  alignas(16) uint8_t I[16];
  alignas(16) uint8_t J[16];
  alignas(16) uint8_t L[16];
};
// A 48-byte key as it is, any other length through BLAKE2b with a 48-byte
// output.
void Extract(std::span<const uint8_t> key, Key& k);
// E_K^{j,i}; j is -1 or more.
void E(const Key& k, int j, uint64_t i, const uint8_t in[16], uint8_t out[16]);
// AEZ-hash of ([tauBits]_128, parts...).
void Hash(const Key& k, uint64_t tauBits, std::span<const std::span<const uint8_t>> parts, uint8_t out[16]);
// AEZ-prf: n bytes from delta.
void Prf(const Key& k, const uint8_t delta[16], uint8_t* out, size_t n);
// out receives m.size() + tau bytes; out may start at m.
void Encrypt(const Key& k, std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad, size_t tau,
             std::span<const uint8_t> m, uint8_t* out);
// out receives c.size() - tau bytes (out may start at c); false, with out
// wiped, when c is not authentic or shorter than tau.
bool Decrypt(const Key& k, std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad, size_t tau,
             std::span<const uint8_t> c, uint8_t* out);

// Whether the AES instructions are used; tests turn them off to check the
// portable rounds too.
bool UsingAesNi();
void SetPortable(bool portable);

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key);

}  // namespace veltrane::crypto::aez
