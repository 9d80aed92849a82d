#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <ctime>

namespace veltrane::textfmt {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

struct Span { char32_t lo, hi; };
// Separators (other than the ASCII space), format characters and private use:
// the non-printable classes outside the control codes.
constexpr Span kNonPrint[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  for (const auto& sp : kNonPrint) {
    if (r >= sp.lo && r <= sp.hi) return false;
    if (r < sp.lo) break;
  }
  return (r & 0xFFFE) != 0xFFFE;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Work on the magnitude as unsigned so the most negative value is safe.
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t x, int prec, std::string& dst) -> uint64_t {
    // Writes the fractional digits of x / 10^prec (trailing zeros dropped).
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(x % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      x /= 10;
    }
    if (print) dst = "." + digits;
    return x;
  };
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) { unit = "ns"; prec = 0; }
    else if (u < 1000000ULL) { unit = "\xC2\xB5s"; prec = 3; }
    else { unit = "ms"; prec = 6; }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    std::string tail = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      tail = std::to_string(mins % 60) + "m" + tail;
      uint64_t hours = mins / 60;
      if (hours > 0) tail = std::to_string(hours) + "h" + tail;
    }
    out = std::move(tail);
  }
  return neg ? "-" + out : out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, Fraction frac, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  if (sub < 0) { sub += 1000000000; --secs; }
  time_t tt = static_cast<time_t>(secs);
  struct tm tmv {};
  if (utc) gmtime_r(&tt, &tmv); else localtime_r(&tt, &tmv);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (frac == Fraction::kNine) {
    out += fmt::format(".{:09}", sub);
  } else if (frac == Fraction::kTrimmed && sub != 0) {
    std::string d = fmt::format("{:09}", sub);
    while (!d.empty() && d.back() == '0') d.pop_back();
    out += "." + d;
  }
  long off = utc ? 0 : tmv.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace veltrane::textfmt
