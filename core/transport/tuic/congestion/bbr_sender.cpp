#include "core/transport/tuic/congestion/bbr_sender.h"

#include "core/transport/tuic/congestion/arith.h"
#include "core/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>
#include <random>

namespace veltrane::transport::tuic::congestion {

uint64_t FastRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount initial_recovery_window)
    : congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      recovery_window_(initial_recovery_window),
      pacer_(BandwidthSource{[](const void* c) { return static_cast<const BbrSender*>(c)->BandwidthEstimate(); },
                             this}),
      max_datagram_size_(max_datagram_size),
      rand_(FastRandom) {}

ByteCount BbrSender::WindowFloor() const { return WMul(kFloorPackets, max_datagram_size_); }

ByteCount BbrSender::WindowInForce() const {
  if (mode_ == Mode::kProbeRtt) return WindowFloor();
  if (InRecoveryState()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

ByteCount BbrSender::GetCongestionWindow() { return WindowInForce(); }

bool BbrSender::CanSend(ByteCount in_flight) {
  bytes_in_flight_ = in_flight;
  return in_flight < GetCongestionWindow();
}

Time BbrSender::TimeUntilSend(ByteCount in_flight) {
  bytes_in_flight_ = in_flight;
  return pacer_.TimeUntilSend();
}

Bandwidth BbrSender::BandwidthEstimate() const {
  if (!rtt_ || rtt_->SmoothedRTT() == 0) return quic::InfiniteBandwidth;
  return static_cast<uint64_t>(WindowInForce()) * 1000000000u / static_cast<uint64_t>(rtt_->SmoothedRTT()) * 8;
}

void BbrSender::OnPacketSent(Time t, ByteCount in_flight, PacketNumber number, ByteCount bytes, bool counts) {
  pacer_.SentPacket(t, bytes);
  last_send_packet_ = number;
  bytes_in_flight_ = in_flight;
  // The transport's figure includes a counting packet; take it off so that
  // "nothing in flight before this packet" can be seen.
  ByteCount before = counts ? WSub(in_flight, bytes) : in_flight;
  if (before == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = t;
  sampler_.OnPacketSent(t, number, bytes, in_flight, counts);
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  Duration rtt = min_rtt_ > 0 ? min_rtt_ : kDefaultRtt;
  int64_t bdp = WMul(rtt, static_cast<int64_t>(BandwidthEstimate())) / 8000000000;
  int64_t w = TruncI64(gain * static_cast<double>(bdp));
  if (w == 0) w = TruncI64(gain * static_cast<double>(initial_congestion_window_));
  return std::max(w, WindowFloor());
}

bool BbrSender::UpdateBandwidthAndMinRtt(Time t, std::span<const quic::AckedPacketInfo> acked) {
  Duration sample_min = quic::InfiniteRTT;
  for (const auto& p : acked) {
    BandwidthSample s = sampler_.OnPacketAcked(t, p.packet_number);
    last_sample_is_app_limited_ = s.state_at_send.is_app_limited;
    if (s.rtt > 0) sample_min = std::min(sample_min, s.rtt);
    if (!s.state_at_send.is_app_limited || s.bandwidth > BandwidthEstimate())
      max_bandwidth_.Update(static_cast<int64_t>(s.bandwidth), round_trip_count_);
  }
  if (sample_min == quic::InfiniteRTT) return false;
  bool expired = min_rtt_ > 0 && t > SatAdd(min_rtt_timestamp_, kMinRttExpiry);
  if (expired || sample_min < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_min;
    min_rtt_timestamp_ = t;
  }
  return expired;
}

ByteCount BbrSender::UpdateAckAggregationBytes(Time t, ByteCount newly_acked) {
  int64_t expected = WMul(max_bandwidth_.GetBest(), WSub(t, aggregation_epoch_start_time_)) / 8000000000;
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = t;
    return 0;
  }
  aggregation_epoch_bytes_ = WAdd(aggregation_epoch_bytes_, newly_acked);
  int64_t excess = WSub(aggregation_epoch_bytes_, expected);
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  Bandwidth est = BandwidthEstimate();
  if (est >= TruncU64(kStartupGrowthTarget * static_cast<double>(bandwidth_at_last_round_))) {
    bandwidth_at_last_round_ = est;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(Time t) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = kDrainGain;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == Mode::kDrain && GetTargetCongestionWindow(1.0) >= bytes_in_flight_) EnterProbeBandwidthMode(t);
}

void BbrSender::EnterProbeBandwidthMode(Time t) {
  mode_ = Mode::kProbeBandwidth;
  congestion_window_gain_ = congestion_window_gain_const_;
  int r = static_cast<int>((rand_() >> 1) % 7);
  cycle_offset_ = r > 0 ? r + 1 : 0;  // never the 0.75 phase first
  last_cycle_start_ = t;
  pacing_gain_ = kPacingGainCycle[cycle_offset_];
}

void BbrSender::UpdateGainCyclePhase(Time t, ByteCount prior, bool losses) {
  Duration rtt = min_rtt_ > 0 ? min_rtt_ : kDefaultRtt;
  bool advance = t > SatAdd(last_cycle_start_, rtt);
  if (advance && pacing_gain_ > 1 && !losses) advance = prior >= GetTargetCongestionWindow(pacing_gain_);
  if (pacing_gain_ < 1 && GetTargetCongestionWindow(1.0) >= bytes_in_flight_) advance = true;
  if (!advance) return;
  cycle_offset_ = (cycle_offset_ + 1) % 8;
  last_cycle_start_ = t;
  pacing_gain_ = kPacingGainCycle[cycle_offset_];
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time t, bool round_start, bool expired) {
  if (expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1.0;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRtt) {
    sampler_.MarkAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < WAdd(WindowFloor(), max_datagram_size_)) {
        exit_probe_rtt_at_ = SatAdd(t, kProbeRttTime);
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (t >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = t;
        if (!is_at_full_bandwidth_) {
          mode_ = Mode::kStartup;
          pacing_gain_ = high_cwnd_gain_;
          congestion_window_gain_ = high_cwnd_gain_;
        } else {
          EnterProbeBandwidthMode(t);
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate() {
  Bandwidth est = BandwidthEstimate();
  if (est == 0) return;
  Bandwidth target = TruncU64(pacing_gain_ * static_cast<double>(est));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  if (pacing_rate_ == 0 && rtt_ && rtt_->MinRTT() > 0) {
    pacing_rate_ = static_cast<uint64_t>(initial_congestion_window_) * 1000000000u /
                   static_cast<uint64_t>(rtt_->MinRTT()) * 8;
    return;
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target = SatAdd(target, max_ack_height_.GetBest());
    congestion_window_ = std::min(target, SatAdd(congestion_window_, acked));
  } else if (congestion_window_ < target || sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ = SatAdd(congestion_window_, acked);
  }
  congestion_window_ = std::max(congestion_window_, WindowFloor());
  congestion_window_ = std::min(congestion_window_, WMul(kMaxWindowPackets, max_datagram_size_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  if (!InRecoveryState()) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(SatAdd(bytes_in_flight_, acked), WindowFloor());
    return;
  }
  recovery_window_ = lost > recovery_window_ ? max_datagram_size_ : recovery_window_ - lost;
  if (recovery_state_ == Recovery::kGrowth) recovery_window_ = SatAdd(recovery_window_, acked);
  recovery_window_ = std::max({recovery_window_, SatAdd(bytes_in_flight_, acked), WindowFloor()});
}

void BbrSender::OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  ByteCount before = sampler_.total_bytes_acked();
  for (const auto& p : lost) sampler_.OnCongestionEvent(p.packet_number);
  bool round_start = false;
  bool expired = false;
  ByteCount excess = 0;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    if (current_round_trip_end_ == 0 || current_round_trip_end_ < last) {
      current_round_trip_end_ = last;
      ++round_trip_count_;
      round_start = true;
    }
    expired = UpdateBandwidthAndMinRtt(t, acked);
    if (!lost.empty()) end_recovery_at_ = last_send_packet_;
    switch (recovery_state_) {
      case Recovery::kNotInRecovery:
        if (!lost.empty()) {
          recovery_state_ = Recovery::kConservation;
          recovery_window_ = 0;
          current_round_trip_end_ = last_send_packet_;
        }
        break;
      case Recovery::kConservation:
        if (round_start) recovery_state_ = Recovery::kGrowth;
        [[fallthrough]];
      case Recovery::kGrowth:
        if (lost.empty() && end_recovery_at_ < last_send_packet_) recovery_state_ = Recovery::kNotInRecovery;
        break;
    }
    excess = UpdateAckAggregationBytes(t, WSub(sampler_.total_bytes_acked(), before));
  }
  if (mode_ == Mode::kProbeBandwidth) UpdateGainCyclePhase(t, prior, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(t);
  MaybeEnterOrExitProbeRtt(t, round_start, expired);
  ByteCount acked_bytes = WSub(sampler_.total_bytes_acked(), before);
  ByteCount lost_bytes = 0;
  for (const auto& p : lost) lost_bytes = WAdd(lost_bytes, p.bytes_lost);
  CalculatePacingRate();
  CalculateCongestionWindow(acked_bytes, excess);
  CalculateRecoveryWindow(acked_bytes, lost_bytes);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    ReportDecreasedDatagramSize(max_datagram_size_, size);
    return;
  }
  if (congestion_window_ == WindowFloor()) congestion_window_ = WMul(kFloorPackets, size);
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace veltrane::transport::tuic::congestion
