// Encrypted files in the age v1 format (X25519 and hybrid recipients, the header MAC,
// the chunked ChaCha20-Poly1305 payload) with its ASCII armor; the key texts,
// the engine-wide identity list and the `age` subcommand. No error text
// ever holds a key.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::age {

inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";
// The first line of a file in the binary format (age's default).
inline constexpr std::string_view kBinaryIntro = "age-encryption.org/v1\n";

struct X25519Identity {
  std::array<uint8_t, 32> secret;
  std::array<uint8_t, 32> Public() const;
  std::string String() const;  // "AGE-SECRET-KEY-1..."
};
struct X25519Recipient {
  std::array<uint8_t, 32> key;
  std::string String() const;  // "age1..."
};
// The hybrid post-quantum keys ("mlkem768x25519" stanzas): an X-Wing seed
// and its 1216-byte public key.
struct HybridIdentity {
  std::array<uint8_t, 32> seed;
  std::vector<uint8_t> Public() const;
  std::string String() const;  // "AGE-SECRET-KEY-PQ-1..."
};
struct HybridRecipient {
  std::vector<uint8_t> key;
  std::string String() const;  // "age1pq1..."
};
using Identity = std::variant<X25519Identity, HybridIdentity>;
using Recipient = std::variant<X25519Recipient, HybridRecipient>;

// Bech32 (not Bech32m). Decoding accepts one case only and returns the
// human-readable part in lower case.
std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> data);
Result<std::pair<std::string, std::vector<uint8_t>>> Bech32Decode(std::string_view text);

// An identities text: one secret key a line; blank lines and lines starting
// with "#" are skipped.
Result<std::vector<Identity>> parseIdentities(std::string_view text);
Result<std::vector<Recipient>> parseRecipients(std::string_view text);
Recipient convertToRecipient(const Identity& id);

// The binary file format. Hybrid recipients are post-quantum only: they
// cannot be mixed with X25519 ones in one file.
Result<std::string> Encrypt(std::string_view plaintext, const std::vector<Recipient>& to);
Result<std::string> Decrypt(std::string_view file, const std::vector<Identity>& ids);
// The armor: standard base64 in lines of 64 between the header and footer.
std::string Armor(std::string_view binary);
// Whitespace before the header and after the footer is allowed.
Result<std::string> Dearmor(std::string_view text);

// Data in either format, armored or binary, is decrypted; plain data
// (starting with neither the armor header nor the binary intro) comes back
// unchanged without any key being parsed.
Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities);
// Whether data starts as an age file of either format.
bool IsEncrypted(std::string_view data);
Result<std::string> EncryptBytes(std::string_view data, const std::vector<std::string>& recipients);
Result<std::vector<std::string>> ToPublicKeys(const std::vector<std::string>& identities);
struct KeyPair {
  std::string Secret, Public;
};
Result<KeyPair> GenX25519KeyPair();
Result<KeyPair> GenHybridKeyPair();

void SetGlobalSecretKeys(std::vector<std::string> keys);
Error VeritySecretKeys(const std::vector<std::string>& keys);

// The `age` subcommand: the words after "age". Returns the exit status
// (0, or 2 after writing the failure to err).
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace veltrane::age
