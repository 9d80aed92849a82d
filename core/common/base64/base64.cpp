#include "core/common/base64/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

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

// The fast path: each character's six bits already in place within a group's
// 24, so a group is four lookups and an OR; kBad marks anything else
// (line breaks and "=" included), which the character-by-character path takes.
constexpr uint32_t kBad = 1u << 24;
struct Shifted {
  std::array<uint32_t, 256> d[4];
};

constexpr Shifted MakeShifted(const Table& t) {
  Shifted s{};
  for (int k = 0; k < 4; k++) {
    for (size_t c = 0; c < 256; c++) {
      s.d[k][c] = t[c] < 0 ? kBad : static_cast<uint32_t>(t[c]) << (18 - 6 * k);
    }
  }
  return s;
}

// Every 12-bit value as its two characters, in output order.
struct Pairs {
  std::array<std::array<char, 2>, 4096> d;
};

constexpr Pairs MakePairs(std::string_view chars) {
  Pairs p{};
  for (size_t v = 0; v < 4096; v++) p.d[v] = {chars[v >> 6], chars[v & 63]};
  return p;
}

constexpr Pairs kStdPairs = MakePairs(kStdChars);
constexpr Pairs kURLPairs = MakePairs(kURLChars);

constexpr Shifted kStdShifted = MakeShifted(kStdTable);
constexpr Shifted kURLShifted = MakeShifted(kURLTable);

// Bytes go through a small stack buffer: appending in blocks costs neither a
// per-byte capacity check nor a zero-filled resize of the whole output.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  void Put3(uint32_t v) {
    if (n_ + 3 > sizeof buf_) Flush();
    buf_[n_] = static_cast<char>(v >> 16);
    buf_[n_ + 1] = static_cast<char>(v >> 8);
    buf_[n_ + 2] = static_cast<char>(v);
    n_ += 3;
  }
  void Flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  char buf_[3 * 1024];
  size_t n_ = 0;
};

Error Corrupt(size_t at) { return Error::Format("illegal base64 data at input byte {}", at); }

void FlushGroup(Sink& out, std::string& bytes, const uint8_t (&q)[4], size_t n) {
  // n significant characters give n - 1 bytes (n >= 2).
  uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
  if (n == 4) {
    out.Put3(v);
    return;
  }
  out.Flush();
  bytes.push_back(static_cast<char>(v >> 16));
  if (n > 2) bytes.push_back(static_cast<char>(v >> 8));
}

// Appends to d.bytes; the sink is flushed when it goes out of scope, before
// d is handed back.
void DecodeInto(std::string_view in, Alphabet a, Padding p, Decoded& d) {
  const Table& table = a == Alphabet::kStd ? kStdTable : kURLTable;
  const Shifted& fast = a == Alphabet::kStd ? kStdShifted : kURLShifted;
  Sink out(d.bytes);
  const auto* u = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t q[4] = {0, 0, 0, 0};
  size_t n = 0;  // characters in the current group
  size_t i = 0;
  auto skip_breaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) i++;
  };
  while (true) {
    while (n == 0 && i + 4 <= in.size()) {
      uint32_t v = fast.d[0][u[i]] | fast.d[1][u[i + 1]] | fast.d[2][u[i + 2]] | fast.d[3][u[i + 3]];
      if (v & kBad) break;
      out.Put3(v);
      i += 4;
    }
    skip_breaks();
    if (i == in.size()) break;
    uint8_t c = static_cast<uint8_t>(in[i]);
    if (c == '=' && p == Padding::kPadded) {
      // Padding may only stand in place of the third and fourth characters.
      if (n < 2) {
        d.err = Corrupt(i);
        return;
      }
      i++;
      if (n == 2) {
        skip_breaks();
        if (i == in.size() || in[i] != '=') {
          d.err = Corrupt(i == in.size() ? in.size() : i - 1);
          return;
        }
        i++;
      }
      skip_breaks();
      if (i != in.size()) {
        d.err = Corrupt(i);
        return;
      }
      for (size_t k = n; k < 4; k++) q[k] = 0;
      FlushGroup(out, d.bytes, q, n);
      return;
    }
    int8_t v = table[c];
    if (v < 0) {
      d.err = Corrupt(i);
      return;
    }
    q[n++] = static_cast<uint8_t>(v);
    i++;
    if (n == 4) {
      FlushGroup(out, d.bytes, q, 4);
      n = 0;
    }
  }
  if (n == 0) return;
  if (p == Padding::kPadded || n == 1) {
    // Offsets are those of Go's decoder, which users' tools quote.
    d.err = Corrupt(in.size() - n);
    return;
  }
  for (size_t k = n; k < 4; k++) q[k] = 0;
  FlushGroup(out, d.bytes, q, n);
}

}  // namespace

Decoded DecodeWithPrefix(std::string_view in, Alphabet a, Padding p) {
  Decoded d;
  d.bytes.reserve(in.size() / 4 * 3 + 3);
  DecodeInto(in, a, p, d);
  return d;
}

void EncodeAppend(std::string& out, std::string_view bytes, Alphabet a, Padding p) {
  const Pairs& pairs = a == Alphabet::kStd ? kStdPairs : kURLPairs;
  std::string_view chars = a == Alphabet::kStd ? kStdChars : kURLChars;
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  size_t len = whole * 4;
  if (rest > 0) len += p == Padding::kPadded ? 4 : rest + 1;
  const size_t at = out.size();
  out.resize(at + len);
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* o = out.data() + at;
  // Two characters per lookup: each group of three bytes is two 12-bit halves.
  for (size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, &pairs.d[v >> 12], 2);
    std::memcpy(o + 2, &pairs.d[v & 0xFFF], 2);
  }
  if (rest > 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    *o++ = chars[v >> 18];
    *o++ = chars[(v >> 12) & 63];
    if (rest == 2) *o++ = chars[(v >> 6) & 63];
    if (p == Padding::kPadded) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
}

std::string Encode(std::string_view bytes, Alphabet a, Padding p) {
  std::string out;
  EncodeAppend(out, bytes, a, p);
  return out;
}

}  // namespace veltrane::base64
