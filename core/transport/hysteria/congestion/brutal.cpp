#include "core/transport/hysteria/congestion/brutal.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::hysteria {

BrutalSender::BrutalSender(int64_t bps)
    : bps_(bps),
      pacer_(tuic::congestion_v2::ByteRateSource{[](const void* c) { return static_cast<const BrutalSender*>(c)->PacerRate(); },
                                                 this},
             tuic::congestion_v2::PacerShape{kInitialMaxDatagramSize, 2000000, true}) {}

uint64_t BrutalSender::PacerRate() const {
  return static_cast<uint64_t>(tuic::congestion::TruncI64(static_cast<double>(bps_) / ack_.Rate()));
}

quic::ByteCount BrutalSender::GetCongestionWindow() {
  const quic::Duration rtt = rtt_ ? std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT()) : 0;
  if (rtt <= 0) return kNoRttWindow;
  const double seconds = static_cast<double>(rtt / 1000000000) + static_cast<double>(rtt % 1000000000) / 1e9;
  return tuic::congestion::TruncI64(seconds * static_cast<double>(bps_) * kCwndMultiplier / ack_.Rate());
}

}  // namespace veltrane::transport::hysteria
