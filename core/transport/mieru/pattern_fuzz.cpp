// The traffic-pattern decoder and its checks, on the message bytes and on
// the same bytes read as the base64 text.
#include "core/transport/mieru/pattern.h"

#include <string_view>

using namespace veltrane::transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = DecodeTrafficPatternBytes({data, size});
  if (p && !ValidateTrafficPattern(*p)) {
    // A valid pattern survives its own encoding.
    auto again = DecodeTrafficPattern(EncodeTrafficPattern(*p));
    if (!again || !(*again == *p)) __builtin_trap();
    Nonce n{};
    ApplyNoncePattern(*p, n, [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t(0x5a)); });
  }
  auto t = DecodeTrafficPattern(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t) (void)ValidateTrafficPattern(*t);
  return 0;
}
