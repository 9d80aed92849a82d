// The REALITY server's reader of a client's first flight: whatever arrives
// is either a ClientHello view, a request for more, or an error.
#include "core/listener/reality/reality.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t consumed = 0;
  auto v = veltrane::listener::reality::ReadClientHello({data, size}, &consumed);
  if (v.ok() && *v) {
    if (consumed > size) __builtin_trap();
    if ((*v)->random.size() != 32) __builtin_trap();
  }
  return 0;
}
