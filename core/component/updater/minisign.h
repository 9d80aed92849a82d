// Detached minisign signatures (Ed25519, plain or over the BLAKE2b-512 of
// the file), checked before a downloaded program replaces the running one.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> keyID{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, 8> keyID{};
  std::array<uint8_t, 64> sig{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSig{};
};

// The key line alone or a whole .pub file (its comment line skipped).
Result<PublicKey> ParsePublicKey(std::string_view text);
// A .minisig file: comment, signature, trusted comment, global signature.
Result<Signature> ParseSignature(std::string_view text);
// Both signatures must hold and the key IDs agree.
Error Verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message);

}  // namespace veltrane::updater::minisign
