// The loopback callback's request-line and query parser on any bytes: it
// never fails on its input, and every value it hands out is valid UTF-8.
#include "app/json/utf8.h"
#include "app/oauth/oauth.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto params = tamrix::oauth::ParseCallbackRequestLine(line);
  if (!params) return 0;
  for (const auto& [name, value] : *params) {
    if (!tamrix::json::IsValidUtf8(value) || name.find('&') != std::string::npos) std::abort();
  }
  return 0;
}
