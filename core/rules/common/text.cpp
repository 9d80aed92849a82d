#include "core/rules/common/text.h"

#include "core/common/textfmt/textfmt.h"

#include <unicode/uchar.h>

namespace veltrane::rules::common {
namespace {

template <typename Map>
void MapInto(std::string& out, std::string_view s, Map map) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(map(c));
      ++i;
      continue;
    }
    auto r = textfmt::DecodeRune(s, i);
    textfmt::AppendRune(out, r.ok ? static_cast<char32_t>(map(static_cast<UChar32>(r.r))) : textfmt::kRuneError);
    i += r.n;
  }
}

UChar32 Lower(UChar32 c) { return u_tolower(c); }
UChar32 Upper(UChar32 c) { return u_toupper(c); }

// The code point at s[i] and its length, U+FFFD for an invalid byte.
char32_t RuneAt(std::string_view s, size_t i, size_t& n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    n = 1;
    return c;
  }
  auto r = textfmt::DecodeRune(s, i);
  n = r.n;
  return r.ok ? r.r : textfmt::kRuneError;
}

char32_t RuneBefore(std::string_view s, size_t end, size_t& n) {
  size_t start = end - 1;
  for (size_t k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  auto r = textfmt::DecodeRune(s, start);
  if (!r.ok || start + r.n != end) {
    n = 1;
    return textfmt::kRuneError;
  }
  n = r.n;
  return r.r;
}

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  MapInto(out, s, Lower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  MapInto(out, s, Upper);
  return out;
}

void LowerInto(std::string& out, std::string_view s) { MapInto(out, s, Lower); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    char32_t ra = RuneAt(a, i, na);
    char32_t rb = RuneAt(b, j, nb);
    i += na;
    j += nb;
    if (ra == rb) continue;
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!IsSpace(RuneAt(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    if (!IsSpace(RuneBefore(s, s.size(), n))) break;
    s.remove_suffix(n);
  }
  return s;
}

Result<Regexp> CompileRuleRegexp(std::string_view pattern) {
  auto re = Regexp::Compile(pattern, {.caseless = true});
  if (!re) return Error::Format("error parsing regexp: {}: `{}`", re.error().Message(), pattern);
  return re;
}

}  // namespace veltrane::rules::common
