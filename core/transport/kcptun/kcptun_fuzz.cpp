// The Snappy framing reader of the compression layer, fed in pieces.
#include "core/transport/kcptun/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrane::transport::kcptun::FrameReader r;
  std::vector<uint8_t> out;
  size_t at = 0, step = size > 0 ? 1 + data[0] % 64 : 1;
  while (at < size) {
    size_t n = std::min(step, size - at);
    if (r.Feed(std::span<const uint8_t>(data + at, n), out)) break;
    at += n;
    if (out.size() > (1 << 20)) out.clear();
  }
  return 0;
}
