// First-generation BBR ("bbr_orbis_v1"): startup, drain, probe bandwidth and
// probe RTT; all work happens once per acknowledgement frame.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion/bandwidth_sampler.h"
#include "core/transport/tuic/congestion/pacer.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion {

class BbrSender final : public quic::CongestionControl {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBandwidth = 2, kProbeRtt = 3 };
  enum class Recovery { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

  static constexpr double kHighCwndGain = 2.77;
  static constexpr double kDrainGain = 1.0 / 2.77;
  static constexpr double kCwndGainConst = 2.0;
  static constexpr double kStartupGrowthTarget = 1.25;
  static constexpr int64_t kNumStartupRtts = 3;
  static constexpr Duration kMinRttExpiry = 10'000'000'000;
  static constexpr Duration kProbeRttTime = 200'000'000;
  static constexpr Duration kDefaultRtt = 100'000'000;
  static constexpr int64_t kFilterWindow = 10;
  static constexpr ByteCount kMaxWindowPackets = 10000;
  static constexpr ByteCount kFloorPackets = 4;  // the window floor, in datagrams
  static constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

  BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount initial_recovery_window);
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time t, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes, bool counts) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;
  bool HasCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  Bandwidth BandwidthEstimate() const;
  ByteCount WindowFloor() const;
  ByteCount GetTargetCongestionWindow(double gain) const;

  Mode mode() const { return mode_; }
  Recovery recovery_state() const { return recovery_state_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  int64_t round_trip_count() const { return round_trip_count_; }
  Duration min_rtt() const { return min_rtt_; }
  double pacing_gain() const { return pacing_gain_; }
  double congestion_window_gain() const { return congestion_window_gain_; }
  Bandwidth pacing_rate() const { return pacing_rate_; }
  int cycle_offset() const { return cycle_offset_; }
  ByteCount congestion_window() const { return congestion_window_; }
  ByteCount recovery_window() const { return recovery_window_; }
  ByteCount bytes_in_flight() const { return bytes_in_flight_; }
  const Pacer& pacer() const { return pacer_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const WindowedFilter& max_bandwidth() const { return max_bandwidth_; }
  const WindowedFilter& max_ack_height() const { return max_ack_height_; }
  // Replaces the process-wide generator that picks the first gain phase.
  void SetRandomForTest(uint64_t (*rand)()) { rand_ = rand; }

 private:
  bool UpdateBandwidthAndMinRtt(Time t, std::span<const quic::AckedPacketInfo> acked);
  ByteCount UpdateAckAggregationBytes(Time t, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time t);
  void EnterProbeBandwidthMode(Time t);
  void MaybeEnterOrExitProbeRtt(Time t, bool round_start, bool expired);
  void UpdateGainCyclePhase(Time t, ByteCount prior, bool losses);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);
  bool InRecoveryState() const { return recovery_state_ != Recovery::kNotInRecovery; }
  ByteCount WindowInForce() const;

  Mode mode_ = Mode::kStartup;
  const quic::RTTStatsProvider* rtt_ = nullptr;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  WindowedFilter max_bandwidth_{kFilterWindow};
  WindowedFilter max_ack_height_{kFilterWindow};
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_cwnd_gain_ = kHighCwndGain;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_const_ = kCwndGainConst;
  int64_t num_startup_rtts_ = kNumStartupRtts;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  Recovery recovery_state_ = Recovery::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
  // Pacing state: kept and updated, though the pacer follows the estimate.
  double pacing_gain_ = 1.0;
  Bandwidth pacing_rate_ = 0;
  int cycle_offset_ = 0;
  Time last_cycle_start_ = 0;
  uint64_t (*rand_)();
};

// The process-wide non-cryptographic generator (seeded once per thread).
uint64_t FastRandom();

}  // namespace veltrane::transport::tuic::congestion
