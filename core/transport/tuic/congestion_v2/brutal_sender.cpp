#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion_v2 {

BrutalSender::BrutalSender(int64_t bps)
    : bps_(bps),
      pacer_(ByteRateSource{[](const void* c) { return static_cast<const BrutalSender*>(c)->PacerRate(); }, this}) {}

uint64_t BrutalSender::PacerRate() const {
  return static_cast<uint64_t>(congestion::TruncI64(static_cast<double>(bps_) / ack_rate_));
}

ByteCount BrutalSender::GetCongestionWindow() {
  if (!rtt_ || rtt_->SmoothedRTT() <= 0) return kNoRttWindow;
  quic::Duration rtt = rtt_->SmoothedRTT();
  double seconds = static_cast<double>(rtt / 1000000000) + static_cast<double>(rtt % 1000000000) / 1e9;
  ByteCount w = congestion::TruncI64(static_cast<double>(bps_) * seconds * kCwndMultiplier / ack_rate_);
  return std::max(w, max_datagram_size_);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time t, std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  int64_t s = t / 1000000000;
  auto& slot = slots_[((s % kSlots) + kSlots) % kSlots];
  if (slot.timestamp == s) {
    slot.ack_count += acked.size();
    slot.loss_count += lost.size();
  } else {
    slot = PacketInfo{s, acked.size(), lost.size()};
  }
  UpdateAckRate(s);
}

void BrutalSender::UpdateAckRate(int64_t s) {
  uint64_t a = 0, l = 0;
  int64_t from = congestion::WSub(s, kSlots);
  for (const auto& slot : slots_) {
    if (slot.timestamp < from) continue;
    a += slot.ack_count;
    l += slot.loss_count;
  }
  if (a + l < kMinSampleCount) {
    ack_rate_ = 1;
    return;
  }
  ack_rate_ = std::max(static_cast<double>(a) / static_cast<double>(a + l), kMinAckRate);
}

}  // namespace veltrane::transport::tuic::congestion_v2
