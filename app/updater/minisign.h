// minisign public keys and signatures, verified with libsodium's Ed25519:
// the plain form signs the file itself, the pre-hashed form ("ED") its
// BLAKE2b-512 hash; the global signature covers the trusted comment too.
#pragma once

#include "app/result/expected.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_sig{};
};

// The key as a public-key file, the Base64 form of that file, or its key
// line alone.
Expected<PublicKey, std::string> ParsePublicKey(std::string_view text);
// A signature file, or the Base64 form of one.
Expected<Signature, std::string> ParseSignature(std::string_view text);
// Both signatures of data, by the key's identifier and key.
Expected<void, std::string> Verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Standard Base64 with padding; nullopt-like failure as an error text.
Expected<std::string, std::string> DecodeBase64(std::string_view text);

}  // namespace tamrix::updater
