// Fuzzes the settings reader: any text either is refused with a message or
// reads to a document whose written file reads back to the same document.
#include "app/config/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = tamrix::config::DeserializeSettings(text);
  if (!s.ok()) {
    if (s.error().message.empty()) std::abort();
    return 0;
  }
  auto again = tamrix::config::DeserializeSettings(tamrix::config::SettingsToFileText(*s));
  if (!again.ok() || !(*again == *s)) std::abort();
  return 0;
}
