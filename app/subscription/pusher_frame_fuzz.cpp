// A received text frame: decoded into one message kind, never a crash.
#include "app/subscription/realtime.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tamrix::subscription::DecodePushMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.kind == tamrix::subscription::PushMessage::Kind::Error) (void)tamrix::subscription::PusherErrorText(m);
  return 0;
}
