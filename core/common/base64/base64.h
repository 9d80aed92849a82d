// The engine's one Base64 (RFC 4648), in the four variants outside texts
// use: the standard and URL-safe alphabets, each with or without "="
// padding. Every
// decoder skips carriage returns and line feeds wherever they stand, and
// accepts non-zero trailing bits.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::base64 {

enum class Alphabet { kStd, kURL };
// kPadded wants complete groups of four with "=" padding; kUnpadded refuses
// "=" and accepts a final group of two or three characters.
enum class Padding { kPadded, kUnpadded };

struct Decoded {
  std::string bytes;  // on failure: the bytes of the complete groups before the fault
  Error err;          // "illegal base64 data at input byte N"
};

Decoded DecodeWithPrefix(std::string_view in, Alphabet a = Alphabet::kStd, Padding p = Padding::kPadded);

inline Result<std::string> Decode(std::string_view in, Alphabet a = Alphabet::kStd, Padding p = Padding::kPadded) {
  Decoded d = DecodeWithPrefix(in, a, p);
  if (d.err) return d.err;
  return std::move(d.bytes);
}
// The decoded bytes, or those decoded before the first fault.
inline std::string DecodeKeepPrefix(std::string_view in, Alphabet a, Padding p) {
  return DecodeWithPrefix(in, a, p).bytes;
}
// The decoded bytes, or the empty text on any fault.
inline std::string DecodeOrEmpty(std::string_view in, Alphabet a, Padding p) {
  Decoded d = DecodeWithPrefix(in, a, p);
  return d.err ? std::string() : std::move(d.bytes);
}

std::string Encode(std::string_view bytes, Alphabet a = Alphabet::kStd, Padding p = Padding::kPadded);
// Encode's text appended to out (bytes must not lie in out), which saves a
// copy where the text is framed.
void EncodeAppend(std::string& out, std::string_view bytes, Alphabet a = Alphabet::kStd, Padding p = Padding::kPadded);
inline std::string Encode(std::span<const uint8_t> bytes, Alphabet a = Alphabet::kStd, Padding p = Padding::kPadded) {
  return Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), a, p);
}

}  // namespace veltrane::base64
