#include "core/transport/tuic/congestion/pacer.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>
#include <cmath>

namespace veltrane::transport::tuic::congestion {

Pacer::Pacer(BandwidthSource bw) : bw_(bw) { budget_at_last_sent_ = MaxBurstSize(); }

uint64_t Pacer::AdjustedBandwidth() const {
  uint64_t b = bw_() / 8;
  b *= 5;
  return b / 4;
}

ByteCount Pacer::MaxBurstSize() const {
  auto bw = static_cast<int64_t>(AdjustedBandwidth());
  return std::max(WMul(bw, 2000000) / 1000000000, WMul(10, max_datagram_size_));
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  auto bw = static_cast<int64_t>(AdjustedBandwidth());
  int64_t refill = WMul(bw, WSub(now, last_sent_time_)) / 1000000000;
  return std::min(MaxBurstSize(), WAdd(budget_at_last_sent_, refill));
}

void Pacer::SentPacket(Time t, ByteCount size) {
  ByteCount b = Budget(t);
  budget_at_last_sent_ = b < size ? 0 : WSub(b, size);
  last_sent_time_ = t;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  double num = static_cast<double>(WMul(WSub(max_datagram_size_, budget_at_last_sent_), 1000000000));
  double d = std::ceil(num / static_cast<double>(AdjustedBandwidth()));
  return SatAdd(last_sent_time_, std::max<int64_t>(1000000, TruncI64(d)));
}

}  // namespace veltrane::transport::tuic::congestion
