// Tokens of the override expression language. The lexer works on bytes:
// identifiers are in practice ASCII, and strings keep their raw content
// until the parser decodes it.
#pragma once

#include "core/common/errors/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::provider::override {

// The parser relies on the five assignment operators being consecutive.
enum class overrideTokenKind : uint8_t {
  kEnd,           // end of the source, or a '#' outside a string
  kDot,           // .
  kIdentifier,    // identifiers and the single character ~
  kString,        // "..."
  kNumber,        // 12, 1.5e3, 0x1F
  kLParen,        // (
  kRParen,        // )
  kLBracket,      // [
  kRBracket,      // ]
  kLBrace,        // {
  kRBrace,        // }
  kComma,         // ,
  kSemicolon,     // ;
  kColon,         // :
  kPipe,          // |
  kAssign,        // =
  kUpdateAssign,  // |=
  kAddAssign,     // +=
  kSubAssign,     // -=
  kMulAssign,     // *=
  kPlus,          // +
  kMinus,         // -
  kStar,          // *
  kSlash,         // /
  kPercent,       // %
  kAlternative,   // //
  kEqual,         // ==
  kNotEqual,      // !=
  kLess,          // <
  kLessEqual,     // <=
  kGreater,       // >
  kGreaterEqual,  // >=
};

inline bool IsAssignmentKind(overrideTokenKind k) {
  return k >= overrideTokenKind::kAssign && k <= overrideTokenKind::kMulAssign;
}

struct overrideToken {
  overrideTokenKind kind = overrideTokenKind::kEnd;
  std::string text;  // raw content for strings, empty for the end token
  size_t pos = 0;    // byte offset; messages print pos + 1 as the column
};

// The tokens of src, ending with exactly one end token. Errors carry their
// column: "unexpected '&' at column 4", "unterminated string at column 1".
Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view src);

struct overrideScannedString {
  std::string raw;  // the bytes between the quotes, escapes undecoded
  size_t end = 0;   // offset just past the closing quote
};
// src[start] is the opening quote.
Result<overrideScannedString> scanOverrideString(std::string_view src, size_t start);
// src[start] is the first digit; returns the offset just past the number.
size_t scanOverrideNumber(std::string_view src, size_t start);

bool isOverrideIdentifierStart(unsigned char c);
bool isOverrideIdentifierPart(unsigned char c);

// \" \\ and \n are decoded; any other escape stays as written.
std::string decodeOverrideString(std::string_view raw);

}  // namespace veltrane::adapter::provider::override
