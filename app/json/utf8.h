// UTF-8 checks for text that leaves the application as JSON or is shown to
// the user: paths, adapter names and engine lines may hold any bytes.
#pragma once

#include <string>
#include <string_view>

namespace tamrix::json {

bool IsValidUtf8(std::string_view s) noexcept;
// The text with every invalid sequence replaced by U+FFFD.
std::string Utf8Lossy(std::string_view s);

}  // namespace tamrix::json
