// BBR (each profile) and Brutal under arbitrary event sequences that keep
// the transport's contract: no undefined behaviour, windows within bounds.
#include "core/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "tests/congestion/fuzz_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tc = veltrane::testing::congestion;
namespace v2 = veltrane::transport::tuic::congestion_v2;
using veltrane::quic::ByteCount;
using veltrane::quic::CongestionControl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tc::FuzzInput in(data + 1, size - 1);
  ByteCount d = 1200 + data[0];
  static const char* kProfiles[] = {"standard", "aggressive", "conservative"};
  if (data[0] % 4 < 3) {
    v2::BbrSender s(d, 32 * d, 20000 * d, kProfiles[data[0] % 4]);
    s.SetRandomForTest([] { return uint64_t{4242}; });
    tc::FuzzController(s, d, in, [&s](CongestionControl& c, ByteCount) {
      ByteCount w = c.GetCongestionWindow();
      return w >= s.min_congestion_window() && w <= s.max_congestion_window() && s.BandwidthForPacer() >= 65536;
    });
  } else {
    v2::BrutalSender s(1 + static_cast<int64_t>(data[0]) * 100000);
    // Its datagram size starts at 1280 and then follows every notice.
    tc::FuzzController(s, d, in, [&s](CongestionControl& c, ByteCount mds) {
      return c.GetCongestionWindow() >= std::min<ByteCount>(mds, 1280) && s.ack_rate() >= 0.8 && s.ack_rate() <= 1;
    });
  }
  return 0;
}
