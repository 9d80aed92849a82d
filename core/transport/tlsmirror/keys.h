// TLSMirror's computation: the primary key, the time specs, every key
// derivation (HKDF-Expand with HMAC-SHA-256, no extract step), the
// AES-128-GCM of hidden records with its XOR-ed 8-byte nonces and the two
// counters, and the XChaCha20 keystream of the sequence watermark. The
// labels are wire constants that other implementations derive alike.
#pragma once

#include "core/common/crypto/aead.h"
#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"
#include "core/transport/tlsmirror/tlsmirror.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::transport::tlsmirror {

using Bytes = std::vector<uint8_t>;
using HandshakeRandom = std::span<const uint8_t, 32>;

inline constexpr std::string_view kClientToServer = ":c2s";
inline constexpr std::string_view kServerToClient = ":s2c";
inline constexpr std::string_view kEnrollmentSuffix = ":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu";
inline constexpr std::string_view kServerIdentifierLabel =
    ":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd";

// base, plus a uniform draw from [0, multiplier) when the multiplier is set.
Result<int64_t> Duration(const TimeSpec& t);
// "missing tlsmirror primary key"; "tlsmirror primary key must be standard
// base64 and decode to 32 bytes".
Result<std::array<uint8_t, 32>> DecodePrimaryKey(std::string_view text);

struct RecordKey {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> nonceMask{};
};
// Each fails with "tlsmirror: invalid primary key size" unless the key has 32 bytes.
Result<RecordKey> deriveEncryptionKey(std::span<const uint8_t> primary, std::string_view suffix,
                                      HandshakeRandom clientRandom, HandshakeRandom serverRandom);
struct WatermarkKey {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> nonce{};
};
Result<WatermarkKey> deriveSequenceWatermarkingKey(std::span<const uint8_t> primary, std::string_view suffix,
                                                   HandshakeRandom clientRandom, HandshakeRandom serverRandom);
// The watermark keystream, from block 0 on.
Result<std::unique_ptr<crypto::Keystream>> newSequenceWatermark(std::span<const uint8_t> primary,
                                                                std::string_view suffix, HandshakeRandom clientRandom,
                                                                HandshakeRandom serverRandom);
Result<std::array<uint8_t, 16>> deriveSecondaryKey(std::span<const uint8_t> primary, std::string_view label);

// AES-128-GCM whose 12-byte nonce is the mask with bytes 4 to 11 XOR-ed
// with an 8-byte nonce; no additional data.
class XorNonceAead {
 public:
  static constexpr size_t kNonceSize = 8;
  static constexpr size_t kOverhead = crypto::kAeadTagSize;
  // "tlsmirror: invalid nonce mask size" for a mask that is not 12 bytes.
  static Result<std::shared_ptr<XorNonceAead>> New(std::span<const uint8_t, 16> key, std::span<const uint8_t> mask);
  // Appends the sealed plaintext to out.
  void Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext, Bytes& out);
  // Appends the plaintext to out; false when the tag does not verify.
  bool Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ciphertext, Bytes& out);

 private:
  XorNonceAead(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> mask);
  std::array<uint8_t, 12> Nonce(std::span<const uint8_t, kNonceSize> n) const;
  std::array<uint8_t, 12> mask_{};
  crypto::Aead aead_;
};

// The nonce counter of a direction: eight bytes, little-endian, starting
// at all 0xFF so that the first record uses zero.
class NonceCounter {
 public:
  const std::array<uint8_t, 8>& Next();

 private:
  std::array<uint8_t, 8> next_{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

class Encryptor {
 public:
  explicit Encryptor(std::shared_ptr<XorNonceAead> aead) : aead_(std::move(aead)) {}
  static constexpr size_t NonceSize() { return XorNonceAead::kNonceSize; }
  static constexpr size_t Overhead() { return XorNonceAead::kOverhead; }
  // Appends the record sealed under the next nonce.
  void Seal(Bytes& out, std::span<const uint8_t> plaintext);

 private:
  std::shared_ptr<XorNonceAead> aead_;
  NonceCounter counter_;
};

// A record that does not open keeps its nonce for the next one: genuine
// records of the real session use up no counter value.
class Decryptor {
 public:
  explicit Decryptor(std::shared_ptr<XorNonceAead> aead) : aead_(std::move(aead)) {}
  static constexpr size_t NonceSize() { return XorNonceAead::kNonceSize; }
  // "tlsmirror: record authentication failed" when it does not open.
  Error Open(Bytes& out, std::span<const uint8_t> ciphertext);

 private:
  std::shared_ptr<XorNonceAead> aead_;
  NonceCounter counter_;
  std::optional<std::array<uint8_t, 8>> pending_;
};

}  // namespace veltrane::transport::tlsmirror
