#include "core/transport/tuic/congestion_v2/bbr_sender.h"

#include "core/transport/tuic/congestion/arith.h"
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion_v2 {

using congestion::SatAdd;
using congestion::TruncI64;
using congestion::TruncU64;
using congestion::WAdd;
using congestion::WMul;
using congestion::WSub;

namespace {
constexpr Duration kMinRttExpiry = 10'000'000'000;
constexpr Duration kDefaultRtt = 100'000'000;
constexpr Duration kProbeRttTime = 200'000'000;
constexpr ByteCount kProbeRttInflightMargin = 1452;
constexpr uint64_t kPacerFloor = 65536;
// The transport writes rounds of up to 64 packets back to back.
constexpr ByteCount kMaxQuantumPackets = 64;

constexpr ProfileConfig kStandard{2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
constexpr ProfileConfig kAggressive{3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
constexpr ProfileConfig kConservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};
}  // namespace

ProfileConfig ConfigForProfile(std::string_view name) {
  if (name == "aggressive") return kAggressive;
  if (name == "conservative") return kConservative;
  return kStandard;
}

BbrSender::BbrSender(ByteCount mds, ByteCount initial_window, ByteCount max_window, std::string_view profile)
    : pacer_(ByteRateSource{[](const void* c) { return static_cast<const BbrSender*>(c)->BandwidthForPacer(); },
                            this}),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      min_congestion_window_(WMul(4, mds)),
      recovery_window_(max_window),
      cwnd_to_calculate_min_pacing_rate_(initial_window),
      max_datagram_size_(mds),
      rand_(congestion::FastRandom) {
  profile_ = std::string(profile);
  cfg_ = ConfigForProfile(profile);
  drain_gain_ = 1.0 / cfg_.high_gain;
  if (cfg_.enable_overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.SetReduceExtraAckedOnBandwidthIncrease(cfg_.reduce_extra_acked_on_bandwidth_increase);
  EnterStartupMode();
}

void BbrSender::EnterStartupMode() {
  mode_ = Mode::kStartup;
  pacing_gain_ = cfg_.high_gain;
  congestion_window_gain_ = cfg_.high_cwnd_gain;
}

Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_ && rtt_->MinRTT() != 0) return rtt_->MinRTT();
  return kDefaultRtt;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesFromBandwidthAndTimeDelta(BandwidthEstimate(), GetMinRtt());
  ByteCount target = TruncI64(static_cast<double>(bdp) * gain);
  if (target == 0) target = TruncI64(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(target, min_congestion_window_);
}

// A millisecond at the pacing rate, from two packets up to a full write
// round.
ByteCount BbrSender::SendQuantum() const {
  ByteCount per_ms = TruncI64(static_cast<double>(PacingRate()) / 8000.0);
  return std::clamp(per_ms, WMul(2, max_datagram_size_), WMul(kMaxQuantumPackets, max_datagram_size_));
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return TruncU64(cfg_.high_gain * static_cast<double>(BandwidthFromDelta(initial_congestion_window_, GetMinRtt())));
}

uint64_t BbrSender::BandwidthForPacer() const {
  return std::max(TruncU64(static_cast<double>(PacingRate()) * 0.125), kPacerFloor);
}

ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == Mode::kProbeRtt) return min_congestion_window_;
  if (InRecoveryState()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

void BbrSender::OnPacketSent(Time t, ByteCount in_flight, PacketNumber n, ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(t, bytes);
  last_sent_packet_ = n;
  bytes_in_flight_ = in_flight;
  // The transport's figure includes a counting packet; idle means nothing
  // else was in flight.
  if ((retransmittable ? WSub(in_flight, bytes) : in_flight) == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(t, n, bytes, in_flight, retransmittable);
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& s) {
  if (last_sample_is_app_limited_) return;
  Bandwidth target = TruncU64(static_cast<double>(bandwidth_at_last_round_) * 1.25);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    if (cfg_.expire_ack_aggregation_in_startup) sampler_.ResetMaxAckHeightTracker(0, round_trip_count_);
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= cfg_.num_startup_rtts || ShouldExitStartupDueToLoss(s))
    is_at_full_bandwidth_ = true;
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& s) const {
  return num_loss_events_in_round_ >= 8 && s.is_valid && s.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
         bytes_lost_in_round_ > TruncI64(0.02 * static_cast<double>(s.bytes_in_flight));
}

void BbrSender::MaybeExitStartupOrDrain(Time t) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = cfg_.high_cwnd_gain;
  }
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(t);
}

void BbrSender::EnterProbeBandwidthMode(Time t) {
  mode_ = Mode::kProbeBandwidth;
  congestion_window_gain_ = cfg_.congestion_window_gain_constant;
  int r = static_cast<int>(rand_() % 10000 % 7);
  cycle_offset_ = r > 0 ? r + 1 : 0;  // never the 0.75 phase first
  last_cycle_start_ = t;
  pacing_gain_ = kPacingGainCycle[cycle_offset_];
}

void BbrSender::UpdateGainCyclePhase(Time t, ByteCount prior, bool losses) {
  bool advance = t > SatAdd(last_cycle_start_, GetMinRtt());
  if (pacing_gain_ > 1 && !losses && prior < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_offset_ = (cycle_offset_ + 1) % 8;
  last_cycle_start_ = t;
  if (cfg_.drain_to_target && pacing_gain_ < 1 && kPacingGainCycle[cycle_offset_] == 1 &&
      bytes_in_flight_ > GetTargetCongestionWindow(1))
    return;
  pacing_gain_ = kPacingGainCycle[cycle_offset_];
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time t, bool round_start, bool expired) {
  if (expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < WAdd(min_congestion_window_, kProbeRttInflightMargin)) {
        exit_probe_rtt_at_ = SatAdd(t, kProbeRttTime);
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (t >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = t;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(t);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate(ByteCount lost) {
  if (BandwidthEstimate() == 0) return;
  Bandwidth target = TruncU64(pacing_gain_ * static_cast<double>(BandwidthEstimate()));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  Duration min_rtt = rtt_ ? rtt_->MinRTT() : 0;
  if (pacing_rate_ == 0 && min_rtt != 0) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, min_rtt);
    return;
  }
  if (cfg_.detect_overshooting) {
    bytes_lost_while_detecting_overshooting_ = WAdd(bytes_lost_while_detecting_overshooting_, lost);
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ ||
         WMul(bytes_lost_while_detecting_overshooting_, cfg_.bytes_lost_multiplier_while_detecting_overshooting) >
             initial_congestion_window_) &&
        min_rtt != 0) {
      pacing_rate_ = std::max(target, BandwidthFromDelta(cwnd_to_calculate_min_pacing_rate_, min_rtt));
      bytes_lost_while_detecting_overshooting_ = 0;
      cfg_.detect_overshooting = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

ByteCount BbrSender::Clamp(ByteCount w) const {
  return std::min(std::max(w, min_congestion_window_), max_congestion_window_);
}

void BbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount excess) {
  if (mode_ == Mode::kProbeRtt) return;
  // Room for three write rounds beyond the estimate: on a path whose
  // minimum RTT is shorter than writing and acknowledging a round takes,
  // acknowledgements come a round at a time and a window of gain x BDP
  // alone leaves the sender waiting for each.
  ByteCount target = SatAdd(GetTargetCongestionWindow(congestion_window_gain_), WMul(3, SendQuantum()));
  if (is_at_full_bandwidth_) {
    target = SatAdd(target, sampler_.MaxAckHeight());
  } else if (cfg_.enable_ack_aggregation_during_startup) {
    target = SatAdd(target, excess);
  }
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, SatAdd(congestion_window_, acked));
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ = SatAdd(congestion_window_, acked);
  }
  congestion_window_ = Clamp(congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  if (!InRecoveryState()) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(min_congestion_window_, SatAdd(bytes_in_flight_, acked));
    return;
  }
  recovery_window_ = lost > recovery_window_ ? max_datagram_size_ : recovery_window_ - lost;
  if (recovery_state_ == Recovery::kGrowth) recovery_window_ = SatAdd(recovery_window_, acked);
  recovery_window_ = std::max(recovery_window_, SatAdd(bytes_in_flight_, acked));
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

void BbrSender::OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  ByteCount acked_before = sampler_.TotalBytesAcked();
  ByteCount lost_before = sampler_.TotalBytesLost();
  if (prior < GetTargetCongestionWindow(1)) sampler_.OnAppLimited();
  ByteCount in_flight = prior;
  for (const auto& p : acked) in_flight = WSub(in_flight, p.bytes_acked);
  for (const auto& p : lost) in_flight = WSub(in_flight, p.bytes_lost);
  bytes_in_flight_ = in_flight;

  bool round_start = false;
  bool losses = !lost.empty();
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    if (current_round_trip_end_ == quic::InvalidPacketNumber || last > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      round_start = true;
    }
    if (is_at_full_bandwidth_) {
      if (losses) end_recovery_at_ = last_sent_packet_;
      switch (recovery_state_) {
        case Recovery::kNotInRecovery:
          if (losses) {
            recovery_state_ = Recovery::kConservation;
            recovery_window_ = 0;
            current_round_trip_end_ = last_sent_packet_;
          }
          break;
        case Recovery::kConservation:
          if (round_start) recovery_state_ = Recovery::kGrowth;
          [[fallthrough]];
        case Recovery::kGrowth:
          if (!losses && last > end_recovery_at_) recovery_state_ = Recovery::kNotInRecovery;
          break;
      }
    }
  }
  CongestionEventSample s =
      sampler_.OnCongestionEvent(t, acked, lost, BandwidthEstimate(), quic::InfiniteBandwidth, round_trip_count_);
  if (s.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = s.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (sampler_.TotalBytesAcked() != acked_before &&
      (!s.sample_is_app_limited || s.sample_max_bandwidth > BandwidthEstimate()))
    max_bandwidth_.Update(s.sample_max_bandwidth, round_trip_count_);

  bool expired = false;
  if (s.sample_rtt != quic::InfiniteRTT) {
    expired = min_rtt_ != 0 && t > SatAdd(min_rtt_timestamp_, kMinRttExpiry);
    if (expired || s.sample_rtt < min_rtt_ || min_rtt_ == 0) {
      min_rtt_ = s.sample_rtt;
      min_rtt_timestamp_ = t;
    }
  }
  ByteCount lost_bytes = WSub(sampler_.TotalBytesLost(), lost_before);
  ByteCount excess = s.extra_acked;
  if (losses) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ = WAdd(bytes_lost_in_round_, lost_bytes);
  }
  if (mode_ == Mode::kProbeBandwidth) UpdateGainCyclePhase(t, prior, losses);
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(s.last_packet_send_state);
  MaybeExitStartupOrDrain(t);
  MaybeEnterOrExitProbeRtt(t, round_start, expired);
  ByteCount acked_bytes = WSub(sampler_.TotalBytesAcked(), acked_before);
  CalculatePacingRate(lost_bytes);
  CalculateCongestionWindow(acked_bytes, excess);
  CalculateRecoveryWindow(acked_bytes, lost_bytes);
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(WSub(acked.back().packet_number, 2));
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(WAdd(lost.back().packet_number, 1));
  }
  if (round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::SetMaxDatagramSize(ByteCount s) {
  if (s < max_datagram_size_) {
    congestion::ReportDecreasedDatagramSize(max_datagram_size_, s);
    return;
  }
  ByteCount old_min = min_congestion_window_;
  ByteCount old_initial = initial_congestion_window_;
  ByteCount old = max_datagram_size_;
  max_datagram_size_ = s;
  if (s != old && old > 0) {
    auto scale = [&](ByteCount v) {
      return static_cast<ByteCount>(static_cast<uint64_t>(v) * static_cast<uint64_t>(s) / static_cast<uint64_t>(old));
    };
    initial_congestion_window_ = scale(initial_congestion_window_);
    max_congestion_window_ = scale(max_congestion_window_);
    cwnd_to_calculate_min_pacing_rate_ = scale(cwnd_to_calculate_min_pacing_rate_);
  }
  min_congestion_window_ = WMul(4, s);
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ = Clamp(congestion_window_);
  }
  recovery_window_ = Clamp(recovery_window_);
  pacer_.SetMaxDatagramSize(s);
}

}  // namespace veltrane::transport::tuic::congestion_v2
