// The unsealed cache record: a record or a decode error, and a record
// written back reads back as the same record.
#include "app/subscription/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tamrix::subscription::DeserializeCachedSnapshot(text);
  if (!r) return 0;
  auto again =
      tamrix::subscription::DeserializeCachedSnapshot(tamrix::subscription::SerializeCachedSnapshot(r->checked_at_ms, r->data));
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
