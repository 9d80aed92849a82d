// HPKE (RFC 9180) base mode with DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256,
// the suites Encrypted Client Hello configurations offer.
#pragma once

#include "core/common/crypto/aead.h"
#include "core/common/crypto/x25519.h"
#include "core/common/errors/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::crypto::hpke {

constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
constexpr uint16_t kKdfHkdfSha256 = 0x0001;
constexpr uint16_t kAeadAes128Gcm = 0x0001;
constexpr uint16_t kAeadAes256Gcm = 0x0002;
constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

// The AEAD of an HPKE identifier; none for an unknown one.
std::optional<AeadKind> AeadFromID(uint16_t id);

struct KeyPair {
  x25519::Key priv;
  x25519::Key pub;
};
// DeriveKeyPair of the KEM.
KeyPair DeriveKeyPair(std::span<const uint8_t> ikm);

// One direction's context: the key, base nonce and sequence number.
class Context {
 public:
  Context(AeadKind kind, std::span<const uint8_t> key, std::span<const uint8_t, kAeadNonceSize> base_nonce)
      : aead_(kind, key) {
    std::copy(base_nonce.begin(), base_nonce.end(), base_nonce_.begin());
  }
  std::vector<uint8_t> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> pt);
  // "hpke: message open failed" when the tag does not verify; the sequence
  // number then stays.
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ct);

 private:
  std::array<uint8_t, kAeadNonceSize> Nonce() const;

  Aead aead_;
  std::array<uint8_t, kAeadNonceSize> base_nonce_{};
  uint64_t seq_ = 0;
};

struct Sender {
  x25519::Key enc;
  std::unique_ptr<Context> ctx;
};

// The base-mode key schedule over a KEM's shared secret (for KEMs other
// than DHKEM, whose encapsulation the caller does).
std::unique_ptr<Context> KeyScheduleBase(uint16_t kem, AeadKind aead, std::span<const uint8_t> shared,
                                         std::span<const uint8_t> info);

// SetupBaseS; ikmE fixes the ephemeral key (tests), else it is random.
Result<Sender> SetupBaseS(AeadKind aead, std::span<const uint8_t, 32> pkR, std::span<const uint8_t> info,
                          std::span<const uint8_t> ikmE = {});
// SetupBaseR.
Result<std::unique_ptr<Context>> SetupBaseR(AeadKind aead, std::span<const uint8_t> enc,
                                            std::span<const uint8_t, 32> skR, std::span<const uint8_t> info);

}  // namespace veltrane::crypto::hpke
