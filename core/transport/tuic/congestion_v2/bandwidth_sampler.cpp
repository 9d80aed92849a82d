#include "core/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion_v2 {

using congestion::TruncI64;
using congestion::WAdd;
using congestion::WMul;
using congestion::WSub;

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration d) {
  if (d == 0) return quic::InfiniteBandwidth;  // never asked: callers test the interval first
  return static_cast<uint64_t>(bytes) * 1000000000u / static_cast<uint64_t>(d) * 8;
}

ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bw, Duration d) {
  return WMul(static_cast<int64_t>(bw), d) / 8000000000;
}

ByteCount MaxAckHeightTracker::Update(Bandwidth e, bool is_new_max, uint64_t round, Time t, ByteCount a) {
  if (reduce_on_increase_ && is_new_max) {
    ExtraAckedEvent best[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    for (auto ev : best) {
      ByteCount expected = BytesFromBandwidthAndTimeDelta(e, ev.time_delta);
      if (ev.bytes_acked > expected) {
        ev.extra_acked = ev.bytes_acked - expected;
        filter_.Update(ev, ev.round);
      }
    }
  }
  if (aggregation_epoch_start_time_ == 0) {
    aggregation_epoch_bytes_ = a;
    aggregation_epoch_start_time_ = t;
    return 0;
  }
  Duration delta = WSub(t, aggregation_epoch_start_time_);
  ByteCount expected = BytesFromBandwidthAndTimeDelta(e, delta);
  if (aggregation_epoch_bytes_ <= TruncI64(static_cast<double>(expected) * threshold_)) {
    aggregation_epoch_bytes_ = a;
    aggregation_epoch_start_time_ = t;
    return 0;
  }
  aggregation_epoch_bytes_ = WAdd(aggregation_epoch_bytes_, a);
  ByteCount extra = WSub(aggregation_epoch_bytes_, expected);
  filter_.Update(ExtraAckedEvent{extra, aggregation_epoch_bytes_, delta, 0}, round);
  return extra;
}

BandwidthSampler::BandwidthSampler(uint64_t window) : map_(256), a0_candidates_(256), tracker_(window) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  tracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::RecentAckPoints::Update(Time t, ByteCount bytes) {
  if (t < p[1].ack_time) {
    p[1].ack_time = t;
  } else if (t > p[1].ack_time) {
    p[0] = p[1];
    p[1].ack_time = t;
  }
  p[1].total_bytes_acked = bytes;
}

void BandwidthSampler::OnPacketSent(Time t, PacketNumber n, ByteCount bytes, ByteCount in_flight, bool retransmittable) {
  last_sent_packet_ = n;
  if (!retransmittable) return;
  total_bytes_sent_ = WAdd(total_bytes_sent_, bytes);
  // The transport's figure includes this packet; the steps want the bytes in
  // flight before it.
  ByteCount before = WSub(in_flight, bytes);
  if (before == 0) {
    last_acked_packet_ack_time_ = t;
    if (overestimate_avoidance_) {
      recent_ack_points_.Clear();
      recent_ack_points_.Update(t, total_bytes_acked_);
      a0_candidates_.Clear();
      a0_candidates_.PushBack(recent_ack_points_.MostRecent());
    }
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = t;
  }
  map_.Emplace(n, ConnectionStateOnSentPacket{
                      t, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                      last_acked_packet_ack_time_,
                      SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_,
                                    WAdd(before, bytes)}});
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber n, ByteCount bytes) {
  total_bytes_lost_ = WAdd(total_bytes_lost_, bytes);
  const ConnectionStateOnSentPacket* r = map_.GetEntry(n);
  return r ? r->send_time_state : SendTimeState{};
}

bool BandwidthSampler::ChooseA0Point(ByteCount b, AckPoint* a0) {
  if (a0_candidates_.Empty()) return false;
  if (a0_candidates_.Len() == 1) {
    *a0 = a0_candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0_candidates_.Len(); ++i) {
    if (a0_candidates_.Offset(i).total_bytes_acked > b) {
      *a0 = a0_candidates_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0_candidates_.PopFront();
      return true;
    }
  }
  *a0 = a0_candidates_.Back();
  while (a0_candidates_.Len() > 1) a0_candidates_.PopFront();
  return true;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(Time t, PacketNumber n) {
  last_acked_packet_ = n;
  const ConnectionStateOnSentPacket* p = map_.GetEntry(n);
  if (!p) return {};
  const ConnectionStateOnSentPacket r = *p;
  total_bytes_acked_ = WAdd(total_bytes_acked_, r.size);
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.sent_time;
  last_acked_packet_ack_time_ = t;
  if (overestimate_avoidance_) recent_ack_points_.Update(t, total_bytes_acked_);
  if (is_app_limited_ && (end_of_app_limited_phase_ == quic::InvalidPacketNumber || n > end_of_app_limited_phase_))
    is_app_limited_ = false;
  if (r.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = quic::InfiniteBandwidth;
  if (r.sent_time > r.last_acked_packet_sent_time)
    send_rate = BandwidthFromDelta(WSub(r.send_time_state.total_bytes_sent, r.total_bytes_sent_at_last_acked_packet),
                                   WSub(r.sent_time, r.last_acked_packet_sent_time));
  AckPoint a0{r.last_acked_packet_ack_time, r.send_time_state.total_bytes_acked};
  if (overestimate_avoidance_) {
    AckPoint chosen;
    if (ChooseA0Point(r.send_time_state.total_bytes_acked, &chosen)) a0 = chosen;
  }
  if (t <= a0.ack_time) return {};
  Bandwidth ack_rate = BandwidthFromDelta(WSub(total_bytes_acked_, a0.total_bytes_acked), WSub(t, a0.ack_time));
  return BandwidthSample{std::min(send_rate, ack_rate), WSub(t, r.sent_time), send_rate, r.send_time_state};
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth estimate, bool is_new_max, uint64_t round) {
  ByteCount newly = WSub(total_bytes_acked_, total_bytes_acked_after_last_ack_event_);
  if (newly == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  ByteCount extra = tracker_.Update(estimate, is_new_max, round, last_acked_packet_ack_time_, newly);
  if (overestimate_avoidance_ && extra == 0) a0_candidates_.PushBack(recent_ack_points_.LessRecent());
  return extra;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(Time t, std::span<const quic::AckedPacketInfo> acked,
                                                          std::span<const quic::LostPacketInfo> lost, Bandwidth max_bw,
                                                          Bandwidth upper, uint64_t round) {
  CongestionEventSample out;
  SendTimeState last_lost_state;
  PacketNumber last_lost = quic::InvalidPacketNumber;
  for (const auto& p : lost) {
    SendTimeState s = OnPacketLost(p.packet_number, p.bytes_lost);
    if (s.is_valid) {
      last_lost_state = s;
      last_lost = p.packet_number;
    }
  }
  if (acked.empty()) {
    out.last_packet_send_state = last_lost_state;
    return out;
  }
  SendTimeState last_acked_state;
  PacketNumber last_acked = quic::InvalidPacketNumber;
  for (const auto& p : acked) {
    BandwidthSample b = OnPacketAcknowledged(t, p.packet_number);
    if (!b.state_at_send.is_valid) continue;
    last_acked_state = b.state_at_send;
    last_acked = p.packet_number;
    if (b.rtt != 0) out.sample_rtt = std::min(out.sample_rtt, b.rtt);
    if (b.bandwidth > out.sample_max_bandwidth) {
      out.sample_max_bandwidth = b.bandwidth;
      out.sample_is_app_limited = b.state_at_send.is_app_limited;
    }
    ByteCount inflight = WSub(total_bytes_acked_, b.state_at_send.total_bytes_acked);
    out.sample_max_inflight = std::max(out.sample_max_inflight, inflight);
  }
  if (!last_lost_state.is_valid) {
    out.last_packet_send_state = last_acked_state;
  } else if (!last_acked_state.is_valid) {
    out.last_packet_send_state = last_lost_state;
  } else {
    out.last_packet_send_state = last_lost > last_acked ? last_lost_state : last_acked_state;
  }
  bool is_new_max = max_bw < out.sample_max_bandwidth;
  Bandwidth estimate = std::min(upper, std::max(max_bw, out.sample_max_bandwidth));
  out.extra_acked = OnAckEventEnd(estimate, is_new_max, round);
  return out;
}

}  // namespace veltrane::transport::tuic::congestion_v2
