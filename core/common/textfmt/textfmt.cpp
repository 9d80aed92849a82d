#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace veltrane::textfmt {
namespace {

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

Rune DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {kRuneError, 1, false};
  if (i + n > s.size()) return {kRuneError, 1, false};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1, false};
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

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
    // Runs of plain printable ASCII go out in one piece.
    size_t j = i;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    auto [r, n, ok] = DecodeRune(s, i);
    if (!ok) {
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

namespace {
// The broken-down time of the last second formatted on this thread, so a
// burst of log lines calls into the time-zone code once per second.
struct TimeCache {
  int64_t secs = INT64_MIN;
  bool utc = false;
  std::string tz;  // the TZ setting the entry was made under
  struct tm tmv {};
  char prefix[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
  char zone[8] = {};     // "Z" or "+08:00"
};
}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, Fraction frac, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  if (sub < 0) { sub += 1000000000; --secs; }
  thread_local TimeCache cache;
  const char* tz_env = utc ? nullptr : std::getenv("TZ");
  std::string_view tz = tz_env ? tz_env : "";
  if (cache.secs != secs || cache.utc != utc || cache.tz != tz) {
    cache.tz = tz;
    time_t tt = static_cast<time_t>(secs);
    if (utc) gmtime_r(&tt, &cache.tmv); else localtime_r(&tt, &cache.tmv);
    const auto& tmv = cache.tmv;
    fmt::format_to_n(cache.prefix, sizeof cache.prefix - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec)
        .out[0] = 0;
    long off = utc ? 0 : tmv.tm_gmtoff;
    if (off == 0) {
      std::strcpy(cache.zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      fmt::format_to_n(cache.zone, sizeof cache.zone - 1, "{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60).out[0] = 0;
    }
    cache.secs = secs;
    cache.utc = utc;
  }
  std::string out = cache.prefix;
  if (frac == Fraction::kNine) {
    fmt::format_to(std::back_inserter(out), ".{:09}", sub);
  } else if (frac == Fraction::kTrimmed && sub != 0) {
    char d[16];
    auto end = fmt::format_to_n(d, sizeof d, "{:09}", sub).out;
    while (end > d && end[-1] == '0') --end;
    out += '.';
    out.append(d, end);
  }
  out += cache.zone;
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

void AppendHTMLSafeJSON(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  size_t i = 0;
  while (i < json.size()) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(json, i);
    if (!r.ok) {
      out += "\\ufffd";
    } else if (r.r == 0x2028) {
      out += "\\u2028";
    } else if (r.r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(json.substr(i, r.n));
    }
    i += r.n;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string CanonicalHeaderKey(std::string_view k) {
  std::string out(k);
  bool upper = true;
  for (auto& ch : out) {
    ch = upper ? char(std::toupper(static_cast<unsigned char>(ch))) : char(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

}  // namespace veltrane::textfmt
