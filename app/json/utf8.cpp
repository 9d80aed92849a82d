#include "app/json/utf8.h"

#include <cstdint>

namespace tamrix::json {
namespace {

// Length of the valid sequence at s[i], or 0 when it is not one. Follows the
// well-formed table of Unicode (no overlongs, surrogates or values past
// U+10FFFF), so a replaced text holds one U+FFFD per maximal bad subpart.
size_t ValidSequence(std::string_view s, size_t i) noexcept {
  auto b = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// How many bytes of a broken sequence form one maximal subpart.
size_t BadSubpart(std::string_view s, size_t i) noexcept {
  uint8_t c = static_cast<uint8_t>(s[i]);
  size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  size_t n = 1;
  while (n < want && i + n < s.size()) {
    uint8_t t = static_cast<uint8_t>(s[i + n]);
    uint8_t lo = 0x80, hi = 0xBF;
    if (n == 1 && c == 0xE0) lo = 0xA0;
    if (n == 1 && c == 0xED) hi = 0x9F;
    if (n == 1 && c == 0xF0) lo = 0x90;
    if (n == 1 && c == 0xF4) hi = 0x8F;
    if (t < lo || t > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

bool IsValidUtf8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += BadSubpart(s, i);
    }
  }
  return out;
}

bool IsWhiteSpace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

size_t WhiteSpaceAt(std::string_view s, size_t i) noexcept {
  if (i >= s.size()) return 0;
  size_t n = ValidSequence(s, i);
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      return 0;  // no white space needs four bytes
  }
  return IsWhiteSpace(cp) ? n : 0;
}

}  // namespace tamrix::json
