#include "core/transport/tuic/congestion_v2/pacer.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion_v2 {

using congestion::SatAdd;
using congestion::WAdd;
using congestion::WMul;
using congestion::WSub;

ByteCount Pacer::MaxBurstSize() const {
  auto bw = static_cast<int64_t>(bw_());
  return std::max(WMul(bw, burst_) / 1000000000, WMul(10, max_datagram_size_));
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  auto bw = static_cast<int64_t>(bw_());
  if (saturate_) {
    int64_t refill;
    if (__builtin_mul_overflow(bw, WSub(now, last_sent_time_), &refill)) return MaxBurstSize();
  }
  int64_t budget = WAdd(budget_at_last_sent_, WMul(bw, WSub(now, last_sent_time_)) / 1000000000);
  if (budget < 0) budget = (int64_t{1} << 62) - 1;  // the product overflowed after a long pause
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(Time t, ByteCount size) {
  ByteCount b = Budget(t);
  budget_at_last_sent_ = size > b ? 0 : b - size;
  last_sent_time_ = t;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  uint64_t b = bw_();
  uint64_t num = static_cast<uint64_t>(max_datagram_size_ - budget_at_last_sent_) * 1000000000u;
  // The owners never give 0; should one do, wait as long as possible.
  uint64_t delay = b == 0 ? UINT64_MAX : num / b + (num % b != 0);
  delay = std::max<uint64_t>(delay, 1000000);
  int64_t d = delay > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delay);
  return SatAdd(last_sent_time_, d);
}

}  // namespace veltrane::transport::tuic::congestion_v2
