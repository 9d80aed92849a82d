// BLAKE3: hash, keyed hash and key derivation with any output length, on the
// reference C implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veltrane::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  Blake3();
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key);
  // Derive-key mode; the context is taken as bytes, not as a C string, so
  // contexts holding NUL bytes are kept whole.
  static Blake3 DeriveKey(std::span<const uint8_t> context);
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> data);
  // Any length of output; the state stays usable for more input.
  void Final(std::span<uint8_t> out) const;

 private:
  struct Raw;
  Raw* raw();
  const Raw* raw() const;
  // The C hasher's state, held inline (checked against its size).
  alignas(8) unsigned char state_[1912];
};

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out);
void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace veltrane::crypto
