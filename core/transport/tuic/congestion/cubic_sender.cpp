#include "core/transport/tuic/congestion/cubic_sender.h"

#include "core/log/log.h"
#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace veltrane::transport::tuic::congestion {

namespace {

constexpr int64_t kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int64_t kDefaultTCPMSS = 1280;
constexpr int64_t kCubeFactor = (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kDefaultTCPMSS;
constexpr int64_t kCubeWindowScale = kCubeCongestionWindowScale * kDefaultTCPMSS;  // 524800
static_assert(kCubeFactor == 2095105);
static_assert(kCubeWindowScale == 524800);

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// (524800 * offset^3) >> 40, in 128 bits and saturated: offset^3 overflows
// 64 bits once the offset passes about 25 s.
int64_t CubicDelta(uint64_t offset) {
  if (offset >= (uint64_t{1} << 35)) return kMax;
  unsigned __int128 o = offset;
  unsigned __int128 v = (o * o * o * static_cast<unsigned __int128>(kCubeWindowScale)) >> kCubeScale;
  return v > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(v);
}

}  // namespace

void ReportDecreasedDatagramSize(ByteCount old_size, ByteCount new_size) {
  log::Errorln("congestion BUG: decreased max datagram size from {} to {}", old_size, new_size);
  assert(false && "congestion BUG: decreased max datagram size");
}

float Cubic::Alpha() {
  float n = 1.0f;
  return (1.0f - kBeta) * (3.0f * n * n) / (1.0f + kBeta);
}

void Cubic::Reset() {
  epoch_ = 0;
  last_max_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_ = 0;
  origin_point_ = 0;
  time_to_origin_ = 0;
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (last_max_ > SatAdd(current, kDefaultTCPMSS)) {
    last_max_ = TruncI64(static_cast<float>(current) * kBetaLastMax);
  } else {
    last_max_ = current;
  }
  epoch_ = 0;
  return TruncI64(static_cast<float>(current) * kBeta);
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time t) {
  acked_bytes_count_ = WAdd(acked_bytes_count_, acked);
  if (epoch_ == 0) {
    epoch_ = t;
    acked_bytes_count_ = acked;
    estimated_tcp_ = current;
    if (current >= last_max_) {
      time_to_origin_ = 0;
      origin_point_ = current;
    } else {
      __int128 p = static_cast<__int128>(kCubeFactor) * (static_cast<__int128>(last_max_) - current);
      double r = std::cbrt(static_cast<double>(p));
      time_to_origin_ = r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(r);
      origin_point_ = last_max_;
    }
  }
  int64_t elapsed = WMul(WSub(WAdd(t, delay_min), epoch_) / 1000, 1024) / 1000000;
  int64_t ttop = time_to_origin_;
  uint64_t offset = elapsed > ttop ? static_cast<uint64_t>(elapsed) - static_cast<uint64_t>(ttop)
                                   : static_cast<uint64_t>(ttop) - static_cast<uint64_t>(elapsed);
  int64_t delta = CubicDelta(offset);
  int64_t target = elapsed > ttop ? SatAdd(origin_point_, delta) : SatAdd(origin_point_, -delta);
  target = std::min(target, SatAdd(current, acked_bytes_count_ / 2));
  if (estimated_tcp_ != 0) {
    float inc = static_cast<float>(kDefaultTCPMSS) * (static_cast<float>(acked_bytes_count_) * Alpha()) /
                static_cast<float>(estimated_tcp_);
    estimated_tcp_ = SatAdd(estimated_tcp_, TruncI64(inc));
  }
  acked_bytes_count_ = 0;
  return std::max(target, estimated_tcp_);
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, int64_t window_in_datagrams) {
  if (!started) {
    end_packet_number = last_sent_packet_number;
    current_min_rtt = 0;
    rtt_sample_count = 0;
    started = true;
  }
  if (hystart_found) return true;
  ++rtt_sample_count;
  if (rtt_sample_count <= 8 && (current_min_rtt == 0 || latest_rtt < current_min_rtt)) current_min_rtt = latest_rtt;
  if (rtt_sample_count == 8) {
    int64_t threshold_us = (min_rtt / 1000) >> 3;
    threshold_us = std::max<int64_t>(std::min<int64_t>(threshold_us, 16000), 4000);
    if (current_min_rtt > SatAdd(min_rtt, threshold_us * 1000)) hystart_found = true;
  }
  return window_in_datagrams >= 16 && hystart_found;
}

CubicSender::CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_window, ByteCount)
    : pacer_(BandwidthSource{[](const void* c) { return static_cast<const CubicSender*>(c)->BandwidthEstimate(); },
                             this}),
      reno_(reno),
      congestion_window_(initial_window),
      max_datagram_size_(max_datagram_size) {}

ByteCount CubicSender::MaxWindow() const { return WMul(kMaxCongestionWindowPackets, max_datagram_size_); }

bool CubicSender::InRecovery() {
  return largest_acked_ != quic::InvalidPacketNumber && largest_acked_ <= largest_sent_at_last_cutback_;
}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (!rtt_ || rtt_->SmoothedRTT() == 0) return quic::InfiniteBandwidth;
  uint64_t w = static_cast<uint64_t>(congestion_window_) * 1000000000u;
  return w / static_cast<uint64_t>(rtt_->SmoothedRTT()) * 8;
}

void CubicSender::OnPacketSent(Time t, ByteCount, PacketNumber number, ByteCount bytes, bool counts) {
  pacer_.SentPacket(t, bytes);
  if (!counts) return;
  largest_sent_ = number;
  hss_.last_sent_packet_number = number;
}

void CubicSender::MaybeExitSlowStart() {
  if (!rtt_ || !InSlowStart()) return;
  int64_t window = max_datagram_size_ > 0 ? congestion_window_ / max_datagram_size_ : 0;
  if (hss_.ShouldExitSlowStart(rtt_->LatestRTT(), rtt_->MinRTT(), window)) slow_start_threshold_ = congestion_window_;
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount acked, ByteCount prior, Time t) {
  largest_acked_ = std::max(largest_acked_, number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked, prior, t);
  if (InSlowStart() && hss_.end_packet_number < number) hss_.started = false;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked, ByteCount prior, Time t) {
  bool limited = prior >= congestion_window_ || (InSlowStart() && prior > congestion_window_ / 2) ||
                 WSub(congestion_window_, prior) <= WMul(3, max_datagram_size_);
  if (!limited) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxWindow()) return;
  if (InSlowStart()) {
    congestion_window_ = WAdd(congestion_window_, max_datagram_size_);
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    int64_t per = max_datagram_size_ > 0 ? congestion_window_ / max_datagram_size_ : 0;
    if (static_cast<int64_t>(num_acked_packets_) >= per) {
      congestion_window_ = WAdd(congestion_window_, max_datagram_size_);
      num_acked_packets_ = 0;
    }
    return;
  }
  Duration min_rtt = rtt_ ? rtt_->MinRTT() : 0;
  congestion_window_ = std::min(MaxWindow(), cubic_.CongestionWindowAfterAck(acked, congestion_window_, min_rtt, t));
}

void CubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  if (number <= largest_sent_at_last_cutback_) return;
  if (reno_) {
    congestion_window_ = TruncI64(static_cast<double>(congestion_window_) * 0.7);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, WMul(2, max_datagram_size_));
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_;
  num_acked_packets_ = 0;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    ReportDecreasedDatagramSize(max_datagram_size_, size);
    return;
  }
  if (congestion_window_ == WMul(2, max_datagram_size_)) congestion_window_ = WMul(2, size);
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace veltrane::transport::tuic::congestion
