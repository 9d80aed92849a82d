// Brutal: sends at a fixed target rate, raised by the inverse of the measured
// acknowledgement rate; no probing, no back-off.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/pacer.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion_v2 {

// The share of packets acknowledged over the current second and the four
// before it, counted per whole second in a ring of five slots: 1.0 below 50
// packets, never under 0.8. Both Brutal senders measure it this way.
class BrutalAckRate {
 public:
  static constexpr int kSlots = 5;
  static constexpr uint64_t kMinSampleCount = 50;
  static constexpr double kMinAckRate = 0.8;

  // One congestion event at t (nanoseconds) with its packet counts.
  void OnEvent(Time t, uint64_t acked, uint64_t lost);
  double Rate() const { return rate_; }

 private:
  struct PacketInfo {
    int64_t timestamp = 0;
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };
  PacketInfo slots_[kSlots]{};
  double rate_ = 1.0;
};

class BrutalSender final : public quic::CongestionControl {
 public:
  static constexpr double kCwndMultiplier = 2;
  static constexpr ByteCount kNoRttWindow = 10240;

  explicit BrutalSender(int64_t bytes_per_second);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool CanSend(ByteCount in_flight) override { return GetCongestionWindow() >= in_flight; }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time t, ByteCount, quic::PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(t, bytes);
  }
  void SetMaxDatagramSize(ByteCount size) override {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const quic::RTTStatsProvider* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  double ack_rate() const { return ack_.Rate(); }
  uint64_t PacerRate() const;  // bytes per second
  const Pacer& pacer() const { return pacer_; }

 private:
  const quic::RTTStatsProvider* rtt_ = nullptr;
  int64_t bps_;
  ByteCount max_datagram_size_ = 1280;
  Pacer pacer_;
  BrutalAckRate ack_;
};

}  // namespace veltrane::transport::tuic::congestion_v2
