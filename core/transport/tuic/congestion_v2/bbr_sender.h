// BBR with profiles ("bbr", "bbr_orbis_v2"): the windowed maximum of
// delivery-rate samples and the minimum RTT set the pacing rate and the
// window; a profile name tunes the gains.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "core/transport/tuic/congestion_v2/pacer.h"
#include "core/transport/tuic/congestion_v2/windowed_filter.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::transport::tuic::congestion_v2 {

struct ProfileConfig {
  double high_gain;
  double high_cwnd_gain;
  double congestion_window_gain_constant;
  uint64_t num_startup_rtts;
  bool drain_to_target;
  bool detect_overshooting;
  uint8_t bytes_lost_multiplier_while_detecting_overshooting;
  bool enable_ack_aggregation_during_startup;
  bool expire_ack_aggregation_in_startup;
  bool enable_overestimate_avoidance;
  bool reduce_extra_acked_on_bandwidth_increase;
};

// "aggressive" and "conservative" exactly; every other name is standard.
ProfileConfig ConfigForProfile(std::string_view name);

class BbrSender final : public quic::CongestionControl {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBandwidth = 2, kProbeRtt = 3 };
  enum class Recovery { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };
  static constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

  BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window, std::string_view profile);
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  bool CanSend(ByteCount in_flight) override { return in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time t, ByteCount in_flight, PacketNumber n, ByteCount bytes, bool retransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  Bandwidth PacingRate() const;
  uint64_t BandwidthForPacer() const;  // bytes per second
  Bandwidth BandwidthEstimate() const { return max_bandwidth_.GetBest(); }
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  // What the transport writes back to back at the pacing rate.
  ByteCount SendQuantum() const;

  Mode mode() const { return mode_; }
  Recovery recovery_state() const { return recovery_state_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  Duration min_rtt() const { return min_rtt_; }
  double pacing_gain() const { return pacing_gain_; }
  int cycle_offset() const { return cycle_offset_; }
  ByteCount congestion_window() const { return congestion_window_; }
  ByteCount initial_congestion_window() const { return initial_congestion_window_; }
  ByteCount max_congestion_window() const { return max_congestion_window_; }
  ByteCount min_congestion_window() const { return min_congestion_window_; }
  ByteCount recovery_window() const { return recovery_window_; }
  ByteCount bytes_in_flight() const { return bytes_in_flight_; }
  const ProfileConfig& config() const { return cfg_; }
  const std::string& profile() const { return profile_; }
  const Pacer& pacer() const { return pacer_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  uint64_t rounds_without_bandwidth_gain() const { return rounds_without_bandwidth_gain_; }
  Bandwidth bandwidth_at_last_round() const { return bandwidth_at_last_round_; }
  // Replaces the process-wide generator that picks the first gain phase.
  void SetRandomForTest(uint64_t (*rand)()) { rand_ = rand; }

 private:
  void EnterStartupMode();
  void EnterProbeBandwidthMode(Time t);
  void CheckIfFullBandwidthReached(const SendTimeState& s);
  bool ShouldExitStartupDueToLoss(const SendTimeState& s) const;
  void MaybeExitStartupOrDrain(Time t);
  void UpdateGainCyclePhase(Time t, ByteCount prior, bool losses);
  void MaybeEnterOrExitProbeRtt(Time t, bool round_start, bool expired);
  void CalculatePacingRate(ByteCount lost);
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);
  bool InRecoveryState() const { return recovery_state_ != Recovery::kNotInRecovery; }
  ByteCount Clamp(ByteCount w) const;

  const quic::RTTStatsProvider* rtt_ = nullptr;
  Pacer pacer_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_{10};
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = quic::InvalidPacketNumber;
  PacketNumber current_round_trip_end_ = quic::InvalidPacketNumber;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<Bandwidth, MaxFilter> max_bandwidth_{10};
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  std::string profile_;
  ProfileConfig cfg_;
  double drain_gain_;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double congestion_window_gain_;
  int cycle_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  Recovery recovery_state_ = Recovery::kNotInRecovery;
  PacketNumber end_recovery_at_ = quic::InvalidPacketNumber;
  ByteCount recovery_window_;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  uint64_t (*rand_)();
};

}  // namespace veltrane::transport::tuic::congestion_v2
