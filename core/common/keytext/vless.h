// Long-term keys of the VLESS encryption layer ("mlkem768x25519plus") in
// their configuration texts: unpadded URL-safe base64.
#pragma once

#include "core/common/errors/error.h"

#include <string>
#include <string_view>

namespace veltrane::vless::encryption {

struct KeyTexts {
  std::string First;   // private key (X25519) or seed (ML-KEM-768)
  std::string Second;  // public key (X25519, the client's "password") or encapsulation key
  std::string Hash32;  // BLAKE3 of the public bytes
};

// The key pair of an X25519 private key (32 random bytes when empty),
// returned clamped.
Result<KeyTexts> GenX25519(std::string_view privateKey);
// The key pair of a 64-byte ML-KEM-768 seed (random when empty).
Result<KeyTexts> GenMLKEM768(std::string_view seed);

}  // namespace veltrane::vless::encryption
