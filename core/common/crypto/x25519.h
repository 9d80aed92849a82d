// X25519 (RFC 7748) on OpenSSL.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>

namespace veltrane::crypto::x25519 {

using Key = std::array<uint8_t, 32>;

// A new private key from the system's random source.
Key GeneratePrivate();
Key PublicFromPrivate(std::span<const uint8_t, 32> priv);
// The shared secret; an all-zero result (a small-order peer key) is refused.
Result<Key> Shared(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> peer);

}  // namespace veltrane::crypto::x25519
