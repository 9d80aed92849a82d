// Deoxys-II-256-128 (the CAESAR portfolio's v1.43): the Deoxys-BC-384
// tweakable block cipher (16 AES rounds under round tweakeys from a 256-bit
// key and a 128-bit tweak) in the nonce-misuse-resistant Deoxys-II mode,
// 15-byte nonce, 16-byte tag. Reached through NewSessionAead; the block
// function is here for the vectors.
#pragma once

#include "core/common/crypto/cipher.h"

#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::crypto::deoxys {

inline constexpr size_t kNonceSize = 15;

// The key's share of the 17 round tweakeys (TK2 ^ TK3 ^ RC).
struct Key {
  alignas(16) uint8_t stk[17][16];
};
void Expand(const uint8_t key[32], Key& k);
// One block under the tweak.
void Encrypt(const Key& k, const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]);
// Whether the AES instructions are used; tests turn them off to check the
// portable rounds too.
bool UsingAesNi();
void SetPortable(bool portable);

std::unique_ptr<SessionAead> NewAead(std::span<const uint8_t> key);

}  // namespace veltrane::crypto::deoxys
