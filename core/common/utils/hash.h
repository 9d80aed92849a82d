// The content hash that tells whether a download changed: the MD5 digest of
// the content, all zero when there is none.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::utils {

class HashType {
 public:
  static constexpr size_t kSize = 16;
  using Bytes16 = std::array<uint8_t, kSize>;

  HashType() = default;
  explicit HashType(const Bytes16& b) : md5_(b) {}

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  // False for the all-zero value, which means no hash.
  bool IsValid() const;
  size_t Len() const { return kSize; }
  Bytes16 Bytes() const { return md5_; }
  // 32 lowercase hexadecimal digits.
  std::string String() const;

  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits of either case. A text whose half length is not 16
  // fails with "invalid hash length"; a bad digit or an odd 33rd character
  // fails with the hex reader's error. A failure changes nothing.
  Error UnmarshalText(std::string_view text);
  Bytes16 MarshalBinary() const { return md5_; }
  // Exactly 16 bytes, else "invalid hash length" and no change.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  Bytes16 md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

namespace detail {
// Lowercase hexadecimal digits of b.
std::string HexEncode(std::span<const uint8_t> b);
// Decodes hex digits of either case into out (exactly half the text's
// length, rounded down), with the hex reader's error texts.
Error HexDecode(std::string_view text, std::span<uint8_t> out);
}  // namespace detail

}  // namespace veltrane::utils
