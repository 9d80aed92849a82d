// Hysteria v1's Brutal sender: holds the rate the server granted, answers
// loss by sending faster so that the acknowledged share still reaches it
// (up to 1.25 times), and paces in bursts of 2 ms.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/transport/tuic/congestion_v2/pacer.h"

#include <cstdint>

namespace veltrane::transport::hysteria {

class BrutalSender final : public quic::CongestionControl {
 public:
  static constexpr quic::ByteCount kInitialMaxDatagramSize = 1252;
  static constexpr quic::ByteCount kNoRttWindow = 10240;
  static constexpr double kCwndMultiplier = 1.5;

  // bps: the target rate in bytes per second.
  explicit BrutalSender(int64_t bps);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool CanSend(quic::ByteCount in_flight) override { return in_flight < GetCongestionWindow(); }
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time t, quic::ByteCount, quic::PacketNumber, quic::ByteCount bytes, bool) override {
    pacer_.SentPacket(t, bytes);
  }
  void SetMaxDatagramSize(quic::ByteCount size) override {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const quic::RTTStatsProvider* stats) override { rtt_ = stats; }
  quic::Time TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(quic::ByteCount, quic::Time t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override {
    ack_.OnEvent(t, acked.size(), lost.size());
  }

  double AckRate() const { return ack_.Rate(); }
  // bps / ack rate, bytes per second.
  uint64_t PacerRate() const;
  const tuic::congestion_v2::Pacer& Pacer() const { return pacer_; }

 private:
  const quic::RTTStatsProvider* rtt_ = nullptr;
  int64_t bps_;
  quic::ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  tuic::congestion_v2::Pacer pacer_;
  tuic::congestion_v2::BrutalAckRate ack_;
};

}  // namespace veltrane::transport::hysteria
