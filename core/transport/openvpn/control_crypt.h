// Control-channel protection: tls-auth (HMAC over each packet), tls-crypt
// (AES-256-CTR and HMAC-SHA256 under a shared static key) and tls-crypt-v2
// (tls-crypt under a per-client key whose server-wrapped form travels in the
// first hard reset), and the decoders of their key files.
#pragma once

#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/names.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::transport::openvpn {

inline constexpr size_t kStaticKeySize = 256;

Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view text);

struct TLSCryptV2ClientKey {
  std::vector<uint8_t> key;      // 256 bytes
  std::vector<uint8_t> wrapped;  // the server-wrapped client key
};
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text);

// AES-256-CTR of data under key from the 16-byte initial counter block.
Result<std::vector<uint8_t>> aes256ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       std::span<const uint8_t> data);

class TLSAuth final : public ControlCryptor {
 public:
  // keyDirection: "", "0" or "1"; digest as configured (normalised here).
  static Result<std::shared_ptr<TLSAuth>> New(std::span<const uint8_t> key, std::string_view keyDirection,
                                              std::string_view digest);
  Result<Unwrapped> Unwrap(std::span<const uint8_t> wire) const override;
  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> body) const override;
  size_t tagSize() const { return tagSize_; }

 private:
  TLSAuth() = default;
  Digest digest_{};
  size_t tagSize_ = 0;
  std::vector<uint8_t> encryptHMACKey_;
  std::vector<uint8_t> decryptHMACKey_;
};

class TLSCrypt : public ControlCryptor {
 public:
  // clientSide true sends with the second half of the key, as a client does.
  static Result<std::shared_ptr<TLSCrypt>> New(std::span<const uint8_t> key, bool clientSide);
  Result<Unwrapped> Unwrap(std::span<const uint8_t> wire) const override;
  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> body) const override;

 protected:
  TLSCrypt() = default;
  Error Init(std::span<const uint8_t> key, bool clientSide, std::string_view name);

 private:
  std::array<uint8_t, 32> encryptCipherKey_{}, encryptHMACKey_{}, decryptCipherKey_{}, decryptHMACKey_{};
};

class TLSCryptV2 final : public TLSCrypt {
 public:
  static Result<std::shared_ptr<TLSCryptV2>> New(std::span<const uint8_t> clientKey,
                                                 std::span<const uint8_t> wrappedClientKey);
  const std::vector<uint8_t>& wrappedClientKey() const { return wrappedClientKey_; }

 private:
  TLSCryptV2() = default;
  std::vector<uint8_t> wrappedClientKey_;
};

}  // namespace veltrane::transport::openvpn
