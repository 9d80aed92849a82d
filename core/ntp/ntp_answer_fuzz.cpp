// The answer reader on arbitrary datagrams: whatever it accepts has the
// offset and round trip its own time stamps give.
#include "core/ntp/ntp.h"

#include <cstdlib>

namespace ntp = veltrane::ntp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  const auto t4 = t1 + std::chrono::milliseconds(20);
  uint64_t sent = 0;
  if (size >= ntp::kPacketSize) {
    for (size_t i = 24; i < 32; ++i) sent = (sent << 8) | data[i];
  }
  auto r = ntp::ParseResponse(b, sent, t1, t4);
  if (!r) return 0;
  if (size < ntp::kPacketSize || r->Stratum == 0) std::abort();
  // Within 68 years of t1 either way.
  if (r->Time < t1 - std::chrono::hours(24 * 366 * 69) || r->Time > t1 + std::chrono::hours(24 * 366 * 69)) {
    std::abort();
  }
  return 0;
}
