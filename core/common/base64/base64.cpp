#include "core/common/base64/base64.h"

#include <array>
#include <cstdint>

namespace veltrane::base64 {
namespace {

constexpr std::string_view kStdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < chars.size(); i++) t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStdChars);
constexpr Table kURLTable = MakeTable(kURLChars);

Error Corrupt(size_t at) { return Error::Format("illegal base64 data at input byte {}", at); }

void Flush(std::string& out, const uint8_t (&q)[4], size_t n) {
  // n significant characters give n - 1 bytes (n >= 2).
  uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
  out.push_back(static_cast<char>(v >> 16));
  if (n > 2) out.push_back(static_cast<char>(v >> 8));
  if (n > 3) out.push_back(static_cast<char>(v));
}

}  // namespace

Decoded DecodeWithPrefix(std::string_view in, Alphabet a, Padding p) {
  const Table& table = a == Alphabet::kStd ? kStdTable : kURLTable;
  Decoded d;
  d.bytes.reserve(in.size() / 4 * 3 + 3);
  uint8_t q[4] = {0, 0, 0, 0};
  size_t n = 0;  // characters in the current group
  size_t i = 0;
  auto skip_breaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) i++;
  };
  while (true) {
    skip_breaks();
    if (i == in.size()) break;
    uint8_t c = static_cast<uint8_t>(in[i]);
    if (c == '=' && p == Padding::kPadded) {
      // Padding may only stand in place of the third and fourth characters.
      if (n < 2) {
        d.err = Corrupt(i);
        return d;
      }
      i++;
      if (n == 2) {
        skip_breaks();
        if (i == in.size() || in[i] != '=') {
          d.err = Corrupt(i == in.size() ? in.size() : i - 1);
          return d;
        }
        i++;
      }
      skip_breaks();
      if (i != in.size()) {
        d.err = Corrupt(i);
        return d;
      }
      for (size_t k = n; k < 4; k++) q[k] = 0;
      Flush(d.bytes, q, n);
      return d;
    }
    int8_t v = table[c];
    if (v < 0) {
      d.err = Corrupt(i);
      return d;
    }
    q[n++] = static_cast<uint8_t>(v);
    i++;
    if (n == 4) {
      Flush(d.bytes, q, 4);
      n = 0;
    }
  }
  if (n == 0) return d;
  if (p == Padding::kPadded || n == 1) {
    // Offsets are those of Go's decoder, which users' tools quote.
    d.err = Corrupt(in.size() - n);
    return d;
  }
  for (size_t k = n; k < 4; k++) q[k] = 0;
  Flush(d.bytes, q, n);
  return d;
}

std::string Encode(std::string_view bytes, Alphabet a, Padding p) {
  std::string_view chars = a == Alphabet::kStd ? kStdChars : kURLChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (p == Padding::kPadded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace veltrane::base64
