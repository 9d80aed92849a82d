#include "core/component/trie/domain.h"

#include "core/common/textfmt/textfmt.h"

#include <unicode/uchar.h>

namespace veltrane::trie {

const Error ErrInvalidDomain = Error::New("invalid domain");

namespace {

Error Invalid(std::string_view domain, std::string_view reason) {
  return Error::WithCause(fmt::format("{} {}: {}", ErrInvalidDomain.Message(), textfmt::Quote(domain), reason),
                          ErrInvalidDomain);
}

// The last code point of s; an invalid tail counts as U+FFFD.
char32_t LastRune(std::string_view s) {
  size_t start = s.size() - 1;
  for (size_t k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  auto r = textfmt::DecodeRune(s, start);
  if (!r.ok || start + r.n != s.size()) return textfmt::kRuneError;
  return r.r;
}

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto r = textfmt::DecodeRune(s, i);
    // An invalid byte becomes U+FFFD, as a rune-by-rune mapping writes it.
    textfmt::AppendRune(out, r.ok ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.r))) : textfmt::kRuneError);
    i += r.n;
  }
  return out;
}

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty()) return Invalid(domain, "domain is empty");
  if (domain.back() == '.') return Invalid(domain, "trailing dot is not allowed");
  if (IsSpace(textfmt::DecodeRune(domain, 0).r)) return Invalid(domain, "leading whitespace is not allowed");
  if (IsSpace(LastRune(domain))) return Invalid(domain, "trailing whitespace is not allowed");

  std::string lower = ToLower(domain);
  std::vector<std::string> labels;
  for (size_t pos = 0;;) {
    size_t dot = lower.find('.', pos);
    if (dot == std::string::npos) {
      labels.emplace_back(lower.substr(pos));
      break;
    }
    labels.emplace_back(lower.substr(pos, dot - pos));
    pos = dot + 1;
  }

  if (labels.size() == 1 && labels[0].empty()) return Invalid(domain, "domain is empty");
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return Invalid(domain, fmt::format("label {} is empty", i + 1));
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    size_t n = i + 1;
    if (l.find('+') != std::string::npos && l != "+") {
      return Invalid(domain, fmt::format("{} wildcard must occupy the entire label {}", textfmt::Quote("+"), n));
    }
    if (l == "+" && n > 1) {
      return Invalid(domain, fmt::format("{} wildcard is only allowed in the first label", textfmt::Quote("+")));
    }
    if (l == "+" && labels.size() == 1) {
      return Invalid(domain, fmt::format("{} wildcard must be followed by another label", textfmt::Quote("+")));
    }
    if (l.find('*') != std::string::npos && l != "*") {
      return Invalid(domain, fmt::format("{} wildcard must occupy the entire label {}", textfmt::Quote("*"), n));
    }
  }
  return labels;
}

}  // namespace veltrane::trie
