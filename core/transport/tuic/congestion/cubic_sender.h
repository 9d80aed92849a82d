// Loss-based controller for "cubic" and "new_reno": slow start ended by the
// first loss or by hybrid slow start, then Cubic growth or one datagram per
// window.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion/pacer.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion {

using quic::Duration;
using quic::PacketNumber;

// The Cubic curve of one connection (emulating one connection).
class Cubic {
 public:
  static constexpr float kBeta = 0.7f;           // (n - 1 + 0.7) / n, n = 1
  static constexpr float kBetaLastMax = 0.85f;   // (n - 1 + 0.85) / n
  static float Alpha();                          // (1 - b) * 3n^2 / (1 + b)

  // Window after an acknowledgement of acked bytes at time t.
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time t);
  // Window after a loss; remembers the maximum and restarts the epoch.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  void OnApplicationLimited() { epoch_ = 0; }
  void Reset();

  Time epoch() const { return epoch_; }
  ByteCount last_max_congestion_window() const { return last_max_; }
  void set_last_max_congestion_window(ByteCount v) { last_max_ = v; }
  ByteCount estimated_tcp_congestion_window() const { return estimated_tcp_; }
  uint32_t time_to_origin_point() const { return time_to_origin_; }
  ByteCount origin_point_congestion_window() const { return origin_point_; }

 private:
  Time epoch_ = 0;
  ByteCount last_max_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_ = 0;
  ByteCount origin_point_ = 0;
  uint32_t time_to_origin_ = 0;
};

// The delay test that ends slow start.
class HybridSlowStart {
 public:
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, int64_t window_in_datagrams);

  PacketNumber end_packet_number = quic::InvalidPacketNumber;
  PacketNumber last_sent_packet_number = quic::InvalidPacketNumber;
  bool started = false;
  Duration current_min_rtt = 0;
  uint32_t rtt_sample_count = 0;
  bool hystart_found = false;
};

class CubicSender final : public quic::CongestionControl {
 public:
  static constexpr ByteCount kMaxCongestionWindowPackets = 20000;
  static constexpr ByteCount kInitialThreshold = (int64_t{1} << 62) - 1;

  // The fourth argument is unused: the ceiling is always 20000 datagrams of
  // the current size.
  CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_window, ByteCount initial_max_window = 0);
  CubicSender(const CubicSender&) = delete;
  CubicSender& operator=(const CubicSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  ByteCount GetCongestionWindow() override { return congestion_window_; }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override;
  bool InSlowStart() override { return congestion_window_ < slow_start_threshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight, Time t) override;
  void OnPacketSent(Time t, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes, bool counts) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasCongestionEventEx() const override { return true; }  // and ignores it

  Bandwidth BandwidthEstimate() const;
  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  bool reno() const { return reno_; }
  const Pacer& pacer() const { return pacer_; }
  Cubic& cubic() { return cubic_; }
  const HybridSlowStart& hybrid_slow_start() const { return hss_; }
  void set_congestion_window(ByteCount w) { congestion_window_ = w; }

 private:
  void MaybeIncreaseCwnd(ByteCount acked, ByteCount prior, Time t);
  ByteCount MaxWindow() const;

  HybridSlowStart hss_;
  const quic::RTTStatsProvider* rtt_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_ = quic::InvalidPacketNumber;
  PacketNumber largest_acked_ = quic::InvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = quic::InvalidPacketNumber;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_ = kInitialThreshold;
  uint64_t num_acked_packets_ = 0;
  ByteCount max_datagram_size_;
};

// Reports a shrinking datagram size: logged, asserted in debug builds; the
// caller keeps its size.
void ReportDecreasedDatagramSize(ByteCount old_size, ByteCount new_size);

}  // namespace veltrane::transport::tuic::congestion
