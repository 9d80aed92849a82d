#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion_v2 {

BrutalSender::BrutalSender(int64_t bps)
    : bps_(bps),
      pacer_(ByteRateSource{[](const void* c) { return static_cast<const BrutalSender*>(c)->PacerRate(); }, this}) {}

uint64_t BrutalSender::PacerRate() const {
  return static_cast<uint64_t>(congestion::TruncI64(static_cast<double>(bps_) / ack_.Rate()));
}

ByteCount BrutalSender::GetCongestionWindow() {
  if (!rtt_ || rtt_->SmoothedRTT() <= 0) return kNoRttWindow;
  quic::Duration rtt = rtt_->SmoothedRTT();
  double seconds = static_cast<double>(rtt / 1000000000) + static_cast<double>(rtt % 1000000000) / 1e9;
  ByteCount w = congestion::TruncI64(static_cast<double>(bps_) * seconds * kCwndMultiplier / ack_.Rate());
  return std::max(w, max_datagram_size_);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time t, std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  ack_.OnEvent(t, acked.size(), lost.size());
}

void BrutalAckRate::OnEvent(Time t, uint64_t acked, uint64_t lost) {
  int64_t s = t / 1000000000;
  auto& slot = slots_[((s % kSlots) + kSlots) % kSlots];
  if (slot.timestamp == s) {
    slot.ack_count += acked;
    slot.loss_count += lost;
  } else {
    slot = PacketInfo{s, acked, lost};
  }
  uint64_t a = 0, l = 0;
  int64_t from = congestion::WSub(s, kSlots);
  for (const auto& x : slots_) {
    if (x.timestamp < from) continue;
    a += x.ack_count;
    l += x.loss_count;
  }
  if (a + l < kMinSampleCount) {
    rate_ = 1;
    return;
  }
  rate_ = std::max(static_cast<double>(a) / static_cast<double>(a + l), kMinAckRate);
}

}  // namespace veltrane::transport::tuic::congestion_v2
