#include "core/component/sniffer/proto/sniff.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = veltrane::sniffer::SniffHTTP({data, size});
  // A need never points at bytes already present.
  if (r.need > 0 && size_t(r.need) <= size) __builtin_trap();
  return 0;
}
