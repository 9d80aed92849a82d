// UTF-8 checks for text that leaves the application as JSON or is shown to
// the user: paths, adapter names and engine lines may hold any bytes.
#pragma once

#include <string>
#include <string_view>

namespace tamrix::json {

bool IsValidUtf8(std::string_view s) noexcept;
// The text with every invalid sequence replaced by U+FFFD.
std::string Utf8Lossy(std::string_view s);

// Whether a code point has the Unicode White_Space property.
bool IsWhiteSpace(char32_t cp) noexcept;
// The byte length of the white-space character that starts at s[i] (valid
// UTF-8 assumed), or 0 when s[i] starts anything else.
size_t WhiteSpaceAt(std::string_view s, size_t i) noexcept;

}  // namespace tamrix::json
