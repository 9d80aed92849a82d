// The push configuration and channel authorisation answers: a record or a
// decode error, never a crash; a read configuration builds its URL.
#include "app/subscription/realtime.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = tamrix::subscription::RealtimeConfigResponse::FromJSON(text)) {
    (void)tamrix::subscription::RealtimeUrl(r->data);
    (void)tamrix::subscription::RealtimeUrlProblem(r->data);
  }
  (void)tamrix::subscription::AuthResp::FromJSON(text);
  return 0;
}
