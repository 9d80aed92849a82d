// AEGIS-128L and AEGIS-256 (the CFRG description) with 128-bit tags: AES
// rounds over a state of eight or six blocks. AEGIS-128L takes a 16-byte
// key and nonce, AEGIS-256 32-byte ones. Reached through NewSessionAead.
#pragma once

#include "core/common/crypto/cipher.h"

#include <memory>
#include <span>

namespace veltrane::crypto::aegis {

std::unique_ptr<SessionAead> New128L(std::span<const uint8_t> key);
std::unique_ptr<SessionAead> New256(std::span<const uint8_t> key);
// Whether the AES instructions are used; tests turn them off to check the
// portable rounds too.
bool UsingAesNi();
void SetPortable(bool portable);

}  // namespace veltrane::crypto::aegis
