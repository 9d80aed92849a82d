#include "core/transport/tuic/congestion/bandwidth_sampler.h"

#include "core/transport/tuic/congestion/arith.h"

#include <algorithm>

namespace veltrane::transport::tuic::congestion {

void WindowedFilter::Update(int64_t s, int64_t t) {
  if (e_[0].time == 0 || Better(s, e_[0].sample) || WSub(t, e_[2].time) > window_) {
    e_[0] = e_[1] = e_[2] = Sample{s, t};
    return;
  }
  if (Better(s, e_[1].sample)) {
    e_[1] = e_[2] = Sample{s, t};
  } else if (Better(s, e_[2].sample)) {
    e_[2] = Sample{s, t};
  }
  if (WSub(t, e_[0].time) > window_) {
    e_[0] = e_[1];
    e_[1] = e_[2];
    e_[2] = Sample{s, t};
    if (WSub(t, e_[0].time) > window_) {
      e_[0] = e_[1];
      e_[1] = e_[2];
    }
    return;
  }
  if (e_[1].sample == e_[0].sample && WSub(t, e_[1].time) > (window_ >> 2)) {
    e_[1] = e_[2] = Sample{s, t};
    return;
  }
  if (e_[2].sample == e_[1].sample && WSub(t, e_[2].time) > (window_ >> 1)) e_[2] = Sample{s, t};
}

void BandwidthSampler::OnPacketSent(Time t, PacketNumber number, ByteCount bytes, ByteCount in_flight, bool counts) {
  last_send_packet_ = number;
  if (!counts) return;
  total_bytes_sent_ = WAdd(total_bytes_sent_, bytes);
  // The transport's figure includes this packet; idle means nothing else was
  // in flight.
  if (WSub(in_flight, bytes) == 0) {
    last_acked_packet_ack_time_ = t;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = t;
  }
  if (map_.GetEntry(number)) return;
  map_.Emplace(number, Record{t, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                              last_acked_packet_ack_time_,
                              SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                            total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time a, PacketNumber number) {
  Record* p = map_.GetEntry(number);
  if (!p) return {};
  Record r = *p;
  map_.Remove(number);

  total_bytes_acked_ = WAdd(total_bytes_acked_, r.size);
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.send_time;
  last_acked_packet_ack_time_ = a;
  if (is_app_limited_ && end_of_app_limited_phase_ < number) is_app_limited_ = false;
  if (r.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = quic::InfiniteBandwidth;
  if (r.send_time > r.last_acked_packet_sent_time) {
    uint64_t bytes = static_cast<uint64_t>(WSub(r.send_time_state.total_bytes_sent, r.total_bytes_sent_at_last_acked_packet));
    send_rate = bytes * 1000000000u / static_cast<uint64_t>(WSub(r.send_time, r.last_acked_packet_sent_time)) * 8;
  }
  if (a <= r.last_acked_packet_ack_time) return {};
  uint64_t acked = static_cast<uint64_t>(WSub(total_bytes_acked_, r.send_time_state.total_bytes_acked));
  Bandwidth ack_rate = acked * 1000000000u / static_cast<uint64_t>(WSub(a, r.last_acked_packet_ack_time)) * 8;
  return BandwidthSample{std::min(send_rate, ack_rate), WSub(a, r.send_time), r.send_time_state};
}

SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  Record* p = map_.GetEntry(number);
  if (!p) return {};
  SendTimeState s = p->send_time_state;
  total_bytes_lost_ = WAdd(total_bytes_lost_, p->size);
  map_.Remove(number);
  return s;
}

}  // namespace veltrane::transport::tuic::congestion
