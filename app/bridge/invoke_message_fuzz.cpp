// Invoke messages come from pages (and, with the test bridge, from a local
// socket): any input must parse to a message or give an error.
#include "app/bridge/envelope.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tamrix::bridge::ParseInvokeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) (void)tamrix::bridge::ReplyEnvelope(m->id, tamrix::commands::Answer::Ok("null"));
  return 0;
}
