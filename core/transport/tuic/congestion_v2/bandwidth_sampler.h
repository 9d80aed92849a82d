// Delivery-rate samples, ack aggregation and the optional overestimate
// avoidance of the second-generation BBR.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/packet_number_queue.h"
#include "core/transport/tuic/congestion_v2/ring_buffer.h"
#include "core/transport/tuic/congestion_v2/windowed_filter.h"

#include <cstdint>
#include <span>

namespace veltrane::transport::tuic::congestion_v2 {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::Time;

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration d);
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bw, Duration d);

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;
};

struct ConnectionStateOnSentPacket {
  Time sent_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  Time last_acked_packet_sent_time = 0;
  Time last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

struct AckPoint {
  Time ack_time = 0;
  ByteCount total_bytes_acked = 0;
};

struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta = 0;
  uint64_t round = 0;
};

struct MaxExtraAckedEventFunc {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extra_acked > b.extra_acked ? 1 : (a.extra_acked < b.extra_acked ? -1 : 0);
  }
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t window) : filter_(window) {}
  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  ByteCount Update(Bandwidth estimate, bool is_new_max, uint64_t round, Time ack_time, ByteCount bytes_acked);
  void Reset(ByteCount height, uint64_t round) { filter_.Reset(ExtraAckedEvent{height, 0, 0, round}, round); }
  void SetAckAggregationBandwidthThreshold(double t) { threshold_ = t; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduce_on_increase_ = v; }
  const WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc>& filter() const { return filter_; }

 private:
  WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc> filter_;
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  double threshold_ = 1.0;
  bool reduce_on_increase_ = false;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth send_rate = quic::InfiniteBandwidth;
  SendTimeState state_at_send;
};

struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = quic::InfiniteRTT;
  ByteCount sample_max_inflight = 0;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(uint64_t max_ack_height_window);

  void OnPacketSent(Time t, PacketNumber n, ByteCount bytes, ByteCount bytes_in_flight, bool retransmittable);
  CongestionEventSample OnCongestionEvent(Time t, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost, Bandwidth max_bw,
                                          Bandwidth upper_bound, uint64_t round);
  SendTimeState OnPacketLost(PacketNumber n, ByteCount bytes);
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  void RemoveObsoletePackets(PacketNumber n) { map_.RemoveUpTo(n); }
  void ResetMaxAckHeightTracker(ByteCount height, uint64_t round) { tracker_.Reset(height, round); }
  void EnableOverestimateAvoidance();
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { tracker_.SetReduceExtraAckedOnBandwidthIncrease(v); }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  bool IsAppLimited() const { return is_app_limited_; }
  bool overestimate_avoidance() const { return overestimate_avoidance_; }
  size_t tracked_slots() const { return map_.Len(); }

 private:
  struct RecentAckPoints {
    AckPoint p[2];
    void Update(Time t, ByteCount bytes);
    void Clear() { p[0] = p[1] = AckPoint{}; }
    const AckPoint& MostRecent() const { return p[1]; }
    const AckPoint& LessRecent() const { return p[0].total_bytes_acked != 0 ? p[0] : p[1]; }
  };

  BandwidthSample OnPacketAcknowledged(Time t, PacketNumber n);
  bool ChooseA0Point(ByteCount total_bytes_acked, AckPoint* a0);
  ByteCount OnAckEventEnd(Bandwidth estimate, bool is_new_max, uint64_t round);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = quic::InvalidPacketNumber;
  PacketNumber last_acked_packet_ = quic::InvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = quic::InvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> map_;
  RecentAckPoints recent_ack_points_;
  RingBuffer<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace veltrane::transport::tuic::congestion_v2
