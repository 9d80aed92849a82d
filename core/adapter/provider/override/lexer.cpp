#include "core/adapter/provider/override/lexer.h"

#include "core/common/textfmt/textfmt.h"

namespace veltrane::adapter::provider::override {
namespace {

using K = overrideTokenKind;

bool IsSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters of Latin-1, the byte taken as a code point below U+0100.
bool IsLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// The byte as a single-quoted character: '&', '\x00', '\u0085', '\''.
std::string QuoteByte(unsigned char c) {
  std::string rune;
  textfmt::AppendRune(rune, c);
  std::string q = textfmt::Quote(rune);
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

}  // namespace

bool isOverrideIdentifierStart(unsigned char c) { return c == '_' || IsLetter(c); }

bool isOverrideIdentifierPart(unsigned char c) { return c == '_' || c == '-' || IsLetter(c) || IsDigit(c); }

Result<overrideScannedString> scanOverrideString(std::string_view src, size_t start) {
  for (size_t i = start + 1; i < src.size(); ++i) {
    if (src[i] == '\\') {
      ++i;  // the escaped byte, whatever it is
      continue;
    }
    if (src[i] == '"') return overrideScannedString{std::string(src.substr(start + 1, i - start - 1)), i + 1};
  }
  return Error::Format("unterminated string at column {}", start + 1);
}

size_t scanOverrideNumber(std::string_view src, size_t start) {
  size_t i = start;
  auto at = [&](size_t k) -> unsigned char { return k < src.size() ? static_cast<unsigned char>(src[k]) : 0; };
  if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
    i += 2;
    while (IsHexDigit(at(i))) ++i;
    return i;
  }
  while (IsDigit(at(i))) ++i;
  if (at(i) == '.') {
    ++i;
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    while (IsDigit(at(i))) ++i;
  }
  return i;
}

Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view src) {
  std::vector<overrideToken> out;
  auto emit = [&](K kind, size_t pos, size_t len) { out.push_back({kind, std::string(src.substr(pos, len)), pos}); };
  size_t p = 0;
  while (p < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[p]);
    unsigned char next = p + 1 < src.size() ? static_cast<unsigned char>(src[p + 1]) : 0;
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    if (c == '#') break;  // a comment runs to the end of the source
    // Operators that may take a second character.
    K one = K::kEnd, two = K::kEnd;
    unsigned char second = '=';
    switch (c) {
      case '=': one = K::kAssign, two = K::kEqual; break;
      case '!': two = K::kNotEqual; break;
      case '|': one = K::kPipe, two = K::kUpdateAssign; break;
      case '+': one = K::kPlus, two = K::kAddAssign; break;
      case '-': one = K::kMinus, two = K::kSubAssign; break;
      case '*': one = K::kStar, two = K::kMulAssign; break;
      case '<': one = K::kLess, two = K::kLessEqual; break;
      case '>': one = K::kGreater, two = K::kGreaterEqual; break;
      case '/': one = K::kSlash, two = K::kAlternative, second = '/'; break;
      default: break;
    }
    if (two != K::kEnd) {
      if (next == second) {
        emit(two, p, 2);
        p += 2;
        continue;
      }
      if (one == K::kEnd) break;  // a '!' alone
      emit(one, p, 1);
      ++p;
      continue;
    }
    K single = K::kEnd;
    switch (c) {
      case '.': single = K::kDot; break;
      case '(': single = K::kLParen; break;
      case ')': single = K::kRParen; break;
      case '[': single = K::kLBracket; break;
      case ']': single = K::kRBracket; break;
      case '{': single = K::kLBrace; break;
      case '}': single = K::kRBrace; break;
      case ',': single = K::kComma; break;
      case ';': single = K::kSemicolon; break;
      case ':': single = K::kColon; break;
      case '%': single = K::kPercent; break;
      case '~': single = K::kIdentifier; break;
      default: break;
    }
    if (single != K::kEnd) {
      emit(single, p, 1);
      ++p;
      continue;
    }
    if (c == '"') {
      auto s = scanOverrideString(src, p);
      if (!s) return s.error();
      out.push_back({K::kString, std::move(s->raw), p});
      p = s->end;
      continue;
    }
    if (IsDigit(c)) {
      size_t end = scanOverrideNumber(src, p);
      emit(K::kNumber, p, end - p);
      p = end;
      continue;
    }
    if (isOverrideIdentifierStart(c)) {
      size_t end = p + 1;
      while (end < src.size() && isOverrideIdentifierPart(static_cast<unsigned char>(src[end]))) ++end;
      emit(K::kIdentifier, p, end - p);
      p = end;
      continue;
    }
    break;
  }
  if (p < src.size() && src[p] != '#') {
    return Error::Format("unexpected {} at column {}", QuoteByte(static_cast<unsigned char>(src[p])), p + 1);
  }
  out.push_back({K::kEnd, "", src.size()});
  return out;
}

std::string decodeOverrideString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      if (n == '"' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

}  // namespace veltrane::adapter::provider::override
