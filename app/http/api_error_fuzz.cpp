// The Server error of any error answer: the message is read from JSON or cut
// from the body, and is always valid UTF-8 of at most 200 bytes plus "…"
// when it was not a JSON message.
#include "app/http/client.h"
#include "app/json/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto e = tamrix::http::ApiErrorFromResponse(status, body);
  if (e.kind() != tamrix::http::ApiError::Kind::Server || e.status() != status) std::abort();
  if (!tamrix::json::IsValidUtf8(e.text())) std::abort();
  (void)e.Debug();
  return 0;
}
