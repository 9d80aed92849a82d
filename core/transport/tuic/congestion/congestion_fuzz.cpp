// Cubic, NewReno and BBR v1 under arbitrary event sequences that keep the
// transport's contract: no undefined behaviour, windows within bounds.
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "tests/congestion/fuzz_driver.h"

#include <cstddef>
#include <cstdint>

namespace tc = veltrane::testing::congestion;
namespace v1 = veltrane::transport::tuic::congestion;
using veltrane::quic::ByteCount;
using veltrane::quic::CongestionControl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tc::FuzzInput in(data + 1, size - 1);
  ByteCount d = 1200 + data[0];
  switch (data[0] % 3) {
    case 0:
    case 1: {
      v1::CubicSender s(data[0] % 3 == 1, d, 32 * 1280);
      tc::FuzzController(s, d, in, [](CongestionControl& c, ByteCount mds) {
        ByteCount w = c.GetCongestionWindow();
        return w > 0 && w <= 20001 * mds;
      });
      break;
    }
    default: {
      v1::BbrSender s(d, 32 * 1280, 12800000);
      tc::FuzzController(s, d, in, [](CongestionControl& c, ByteCount mds) {
        ByteCount w = c.GetCongestionWindow();
        return w > 0 && w <= 12800000 && (w <= 10000 * mds || w == 32 * 1280 || w == 12800000);
      });
      break;
    }
  }
  return 0;
}
