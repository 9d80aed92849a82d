// The `generate` subcommand: identifiers and key material in the text forms
// the configuration keys expect.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace veltrane::generator {

struct X25519KeyPair {
  std::array<uint8_t, 32> Private, Public;
};
// 32 random bytes clamped as RFC 7748 asks, and their public key.
Result<X25519KeyPair> GenX25519PrivateKey();

// The words after "generate". Returns the exit status (0, or 2 after writing
// the failure to err); lines already printed stay printed.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace veltrane::generator
