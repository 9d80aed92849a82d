#include "core/common/dnsmsg/internal.h"
#include "core/common/textfmt/textfmt.h"

#include <cstring>

namespace veltrane::dnsmsg {

namespace detail {
namespace {

Error BadName(std::string_view s, std::string_view why) {
  return Error::WithCause(fmt::format("invalid name {}: {}", textfmt::Quote(s), why), ErrBadName);
}
Error LongName(std::string_view s) {
  return Error::WithCause(fmt::format("invalid name {}: {}", textfmt::Quote(s), ErrNameTooLong.Message()),
                          ErrNameTooLong);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Error ParseName(std::string_view s, WireName& w) {
  w.len = 0;
  w.count = 0;
  w.fqdn = false;
  if (s.empty()) return BadName(s, "empty name");
  if (s == ".") {
    w.bytes[0] = 0;
    w.len = 1;
    w.fqdn = true;
    return {};
  }
  // Most names have no escapes: one pass, falling back on the first '\\'.
  {
    size_t start = 0;
    bool plain = true;
    for (size_t i = 0; i <= s.size() && plain; ++i) {
      if (i < s.size() && s[i] != '.') {
        plain = s[i] != '\\';
        continue;
      }
      if (i == s.size() && start == i) break;  // after a final dot
      size_t ll = i - start;
      if (ll == 0) return BadName(s, "empty label");
      if (ll > 63) return BadName(s, "label exceeds 63 bytes");
      if (w.len + 1 + ll + 1 > MaxNameWireLen) return LongName(s);
      w.labels[w.count++] = static_cast<uint8_t>(w.len);
      w.bytes[w.len++] = static_cast<uint8_t>(ll);
      std::memcpy(w.bytes.data() + w.len, s.data() + start, ll);
      w.len += ll;
      start = i + 1;
    }
    if (plain) {
      w.fqdn = s.back() == '.';
      w.bytes[w.len++] = 0;
      return {};
    }
    w.len = 0;
    w.count = 0;
  }
  size_t lab = 0;
  size_t ll = 0;
  bool open = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (!open) return BadName(s, "empty label");
      w.bytes[lab] = static_cast<uint8_t>(ll);
      open = false;
      continue;
    }
    // Every byte written keeps room for the root byte at the end.
    if (!open) {
      if (w.len + 1 >= MaxNameWireLen) return LongName(s);
      lab = w.len;
      w.labels[w.count++] = static_cast<uint8_t>(lab);
      w.bytes[w.len++] = 0;
      ll = 0;
      open = true;
    }
    uint8_t b = static_cast<uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= s.size()) return BadName(s, "trailing backslash");
      char d = s[i + 1];
      if (IsDigit(d)) {
        if (i + 3 >= s.size() || !IsDigit(s[i + 2]) || !IsDigit(s[i + 3])) return BadName(s, "bad \\DDD escape");
        int v = (d - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
        if (v > 255) return BadName(s, "bad \\DDD escape");
        b = static_cast<uint8_t>(v);
        i += 3;
      } else {
        b = static_cast<uint8_t>(d);
        i += 1;
      }
    }
    if (ll == 63) return BadName(s, "label exceeds 63 bytes");
    if (w.len + 1 >= MaxNameWireLen) return LongName(s);
    w.bytes[w.len++] = b;
    ++ll;
  }
  if (open) {
    w.bytes[lab] = static_cast<uint8_t>(ll);
  } else {
    w.fqdn = true;
  }
  w.bytes[w.len++] = 0;
  return {};
}

void AppendLabel(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    switch (c) {
      case '.':
      case '\\':
      case '"':
      case '(':
      case ')':
      case ';':
      case '@':
      case '$':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x21 || c > 0x7e) {
          char esc[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                         static_cast<char>('0' + c % 10)};
          out.append(esc, 4);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

void AppendCharString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c > 0x7e) {
      char esc[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                     static_cast<char>('0' + c % 10)};
      out.append(esc, 4);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace detail

bool IsFqdn(std::string_view s) {
  if (s.empty() || s.back() != '.') return false;
  size_t slashes = 0;
  for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view s) {
  std::string out(s);
  if (!IsFqdn(s)) out.push_back('.');
  return out;
}

bool IsValidName(std::string_view s) {
  detail::WireName w;
  return !detail::ParseName(s, w) && w.fqdn;
}

bool EqualNames(std::string_view a, std::string_view b) {
  detail::WireName wa, wb;
  if (detail::ParseName(a, wa) || detail::ParseName(b, wb)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (detail::Lower(static_cast<uint8_t>(a[i])) != detail::Lower(static_cast<uint8_t>(b[i]))) return false;
    }
    return true;
  }
  if (wa.len != wb.len) return false;
  for (size_t i = 0; i < wa.len; ++i) {
    if (detail::Lower(wa.bytes[i]) != detail::Lower(wb.bytes[i])) return false;
  }
  return true;
}

}  // namespace veltrane::dnsmsg
