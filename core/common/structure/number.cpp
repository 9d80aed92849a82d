#include "core/common/structure/number.h"

#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace veltrane::structure {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

Error SyntaxError(std::string_view s) {
  return Error::Format("parsing {}: invalid syntax", textfmt::Quote(s));
}
Error RangeError(std::string_view s) { return Error::New(RangeMessage(s)); }

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Status { kOk, kSyntax, kRange };

// Base 0 unsigned digits of s (no sign), limited to bits.
Status ReadUnsigned(std::string_view s0, int bits, uint64_t& out) {
  out = 0;
  if (s0.empty()) return Status::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Status::kSyntax;
    }
    if (d >= base) return Status::kSyntax;
    if (n >= cutoff) {
      out = max_val;
      return Status::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) {
      out = max_val;
      return Status::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Status::kSyntax;
  out = n;
  return Status::kOk;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Checks the float syntax; on success clean holds s without underscores.
enum class FloatForm { kBad, kNumber, kInf, kNaN };
FloatForm CheckFloat(std::string_view s, std::string& clean, bool& negative) {
  size_t i = 0, n = s.size();
  negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string rest;
  for (size_t k = i; k < n; ++k) rest += Lower(s[k]);
  if (rest == "inf" || rest == "infinity") return FloatForm::kInf;
  if (rest == "nan") return FloatForm::kNaN;

  bool hex = false;
  if (i + 1 < n && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, dot = false;
  size_t digits = 0;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) return FloatForm::kBad;
      dot = true;
    } else if (IsDigit(c, hex)) {
      ++digits;
    } else {
      break;
    }
  }
  if (digits == 0) return FloatForm::kBad;
  const char exp_char = hex ? 'p' : 'e';
  if (i < n && Lower(s[i]) == exp_char) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        ++exp_digits;
      }
    }
    if (exp_digits == 0) return FloatForm::kBad;
  } else if (hex) {
    return FloatForm::kBad;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != n) return FloatForm::kBad;
  if (underscores && !UnderscoreOK(s)) return FloatForm::kBad;
  clean.clear();
  for (char c : s) {
    if (c != '_') clean += c;
  }
  return FloatForm::kNumber;
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

std::string RangeMessage(std::string_view text) {
  return fmt::format("parsing {}: value out of range", textfmt::Quote(text));
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t n = 0;
  switch (ReadUnsigned(s, bits, n)) {
    case Status::kOk: return n;
    case Status::kSyntax: return SyntaxError(s);
    case Status::kRange: return RangeError(s);
  }
  return SyntaxError(s);
}

Result<int64_t> ParseInt(std::string_view s0, int bits) {
  if (s0.empty()) return SyntaxError(s0);
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  Status st = ReadUnsigned(s, bits, un);
  if (st == Status::kSyntax) return SyntaxError(s0);
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return RangeError(s0);
  if (neg && un > cutoff) return RangeError(s0);
  // Two's complement negation, well defined on unsigned.
  return static_cast<int64_t>(neg ? ~un + 1 : un);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  std::string clean;
  bool negative = false;
  switch (CheckFloat(s, clean, negative)) {
    case FloatForm::kBad: return SyntaxError(s);
    case FloatForm::kInf: return negative ? -HUGE_VAL : HUGE_VAL;
    case FloatForm::kNaN: return std::numeric_limits<double>::quiet_NaN();
    case FloatForm::kNumber: break;
  }
  // strtod_l rounds correctly at either width; overflow gives infinity, and
  // underflow toward zero is not an error.
  double d = bits == 32 ? static_cast<double>(strtof_l(clean.c_str(), nullptr, CLocale()))
                        : strtod_l(clean.c_str(), nullptr, CLocale());
  if (std::isinf(d)) return RangeError(s);
  return d;
}

std::string FormatFloatE(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::replace(s.begin(), s.end(), 'e', 'E');
  return s;
}

}  // namespace veltrane::structure
