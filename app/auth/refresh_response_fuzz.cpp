// The refresh answer's reader on any text: what it accepts reads back the
// same from the session's own JSON form.
#include "app/auth/refresh.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tamrix::auth::RefreshResponse::FromJSON(text);
  if (!r) return 0;
  auto again = tamrix::auth::RefreshResponse::FromJSON("{\"data\":" + tamrix::session_store::SessionToJson(r->data) + "}");
  if (!again || !(again->data == r->data)) std::abort();
  return 0;
}
