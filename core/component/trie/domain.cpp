#include "core/component/trie/domain.h"

#include "core/common/textfmt/textfmt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <span>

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

namespace {

// Why a lower-cased name fails once its framing passed: empty labels and
// misplaced wildcards; none when it is valid. Labels are views into it.
std::optional<std::string> LabelFault(std::span<const std::string_view> labels) {
  if (labels.size() == 1 && labels[0].empty()) return "domain is empty";
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return fmt::format("label {} is empty", i + 1);
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view l = labels[i];
    size_t n = i + 1;
    if (l.find('+') != std::string_view::npos && l != "+") {
      return fmt::format("{} wildcard must occupy the entire label {}", textfmt::Quote("+"), n);
    }
    if (l == "+" && n > 1) return fmt::format("{} wildcard is only allowed in the first label", textfmt::Quote("+"));
    if (l == "+" && labels.size() == 1) {
      return fmt::format("{} wildcard must be followed by another label", textfmt::Quote("+"));
    }
    if (l.find('*') != std::string_view::npos && l != "*") {
      return fmt::format("{} wildcard must occupy the entire label {}", textfmt::Quote("*"), n);
    }
  }
  return std::nullopt;
}

// Why the name's ends are refused, or none.
const char* FramingFault(std::string_view domain) {
  if (domain.empty()) return "domain is empty";
  if (domain.back() == '.') return "trailing dot is not allowed";
  if (IsSpace(textfmt::DecodeRune(domain, 0).r)) return "leading whitespace is not allowed";
  if (IsSpace(LastRune(domain))) return "trailing whitespace is not allowed";
  return nullptr;
}

// Hands push each piece of s between dots (views into s); false when push
// refused one.
template <typename Out>
bool SplitAtDots(std::string_view s, Out&& push) {
  for (size_t pos = 0;;) {
    size_t dot = s.find('.', pos);
    if (!push(s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos))) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

}  // namespace

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (const char* why = FramingFault(domain)) return Invalid(domain, why);
  std::string lower = ToLower(domain);
  std::vector<std::string_view> views;
  SplitAtDots(lower, [&](std::string_view l) {
    views.push_back(l);
    return true;
  });
  if (auto why = LabelFault(views)) return Invalid(domain, *why);
  return std::vector<std::string>(views.begin(), views.end());
}

bool LookupLabels::Split(std::string_view domain) {
  n_ = 0;
  owned_.clear();
  views_.clear();
  const bool ascii = domain.size() <= sizeof lower_ && std::all_of(domain.begin(), domain.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x80;
                     });
  if (!ascii) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return false;
    owned_ = std::move(*labels);
    views_.assign(owned_.begin(), owned_.end());
    labels_ = views_;
    return true;
  }
  if (FramingFault(domain)) return false;
  for (size_t i = 0; i < domain.size(); ++i) {
    char c = domain[i];
    lower_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  // 255 bytes hold at most 128 labels that are not empty past the first:
  // a name with more is refused.
  if (!SplitAtDots(std::string_view(lower_, domain.size()), [&](std::string_view l) {
        if (n_ == std::size(inline_)) return false;
        inline_[n_++] = l;
        return true;
      })) {
    return false;
  }
  labels_ = std::span<const std::string_view>(inline_, n_);
  return !LabelFault(labels_);
}

}  // namespace veltrane::trie
