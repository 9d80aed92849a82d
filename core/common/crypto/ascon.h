// Ascon-128 and Ascon-128a (version 1.2, the CAESAR and lightweight
// cryptography finalist): a 320-bit permutation in the duplex mode, 16-byte
// key, nonce and tag. Reached through NewSessionAead.
#pragma once

#include "core/common/crypto/cipher.h"

#include <memory>
#include <span>

namespace veltrane::crypto::ascon {

// a selects Ascon-128a (16-byte rate, 8 middle rounds) over Ascon-128
// (8-byte rate, 6 middle rounds).
std::unique_ptr<SessionAead> New(std::span<const uint8_t> key, bool a);

}  // namespace veltrane::crypto::ascon
