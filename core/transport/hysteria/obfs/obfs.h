// Datagram obfuscators of Hysteria v1. Both directions write into out and
// return the bytes written; a Deobfuscate of 0 means the datagram is not
// valid and is dropped by the conn that reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace veltrane::transport::hysteria {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Bytes an obfuscated datagram is longer than the plain one.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

// XPlus: a fresh 16-byte salt, then the payload XORed with
// SHA-256(key || salt) repeated. Keeps no changing state, so one instance
// serves every reader and writer.
class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<uint8_t> key) : key_(std::move(key)) {}

  // 0 when the datagram holds no more than the salt or out is too short.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  // 0 when out cannot take in plus the salt.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t ObfuscateWithSalt(std::span<const uint8_t> in, std::span<uint8_t> out,
                           std::span<const uint8_t, kSaltLen> salt) const;
  size_t Overhead() const override { return kSaltLen; }

 private:
  std::array<uint8_t, 32> digest(std::span<const uint8_t> salt) const;
  std::vector<uint8_t> key_;
};

// Copies: for conns that need an obfuscator when none is configured.
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return 0; }
};

}  // namespace veltrane::transport::hysteria
