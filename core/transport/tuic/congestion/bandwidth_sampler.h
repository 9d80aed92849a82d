// Delivery-rate samples and the windowed maximum of the first-generation BBR.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/packet_number_queue.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::Time;

// Best, second and third best over a window; an entry whose time is 0 is
// empty. Samples and times are signed; the comparator is "at least as good".
class WindowedFilter {
 public:
  struct Sample {
    int64_t sample = 0;
    int64_t time = 0;
  };
  explicit WindowedFilter(int64_t window_length) : window_(window_length) {}
  void Update(int64_t s, int64_t t);
  int64_t GetBest() const { return e_[0].sample; }
  const Sample& At(int i) const { return e_[i]; }

 private:
  static bool Better(int64_t a, int64_t b) { return a >= b; }
  int64_t window_;
  Sample e_[3]{};
};

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = quic::InfiniteRTT;
  SendTimeState state_at_send;
};

class BandwidthSampler {
 public:
  BandwidthSampler() : map_(256) {}

  void OnPacketSent(Time t, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight, bool counts);
  BandwidthSample OnPacketAcked(Time ack_time, PacketNumber number);
  SendTimeState OnCongestionEvent(PacketNumber number);
  void MarkAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_send_packet_;
  }

  ByteCount total_bytes_sent() const { return total_bytes_sent_; }
  ByteCount total_bytes_acked() const { return total_bytes_acked_; }
  ByteCount total_bytes_lost() const { return total_bytes_lost_; }
  bool is_app_limited() const { return is_app_limited_; }
  size_t tracked_packets() const { return map_.NumberOfPresentEntries(); }

 private:
  struct Record {
    Time send_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time = 0;
    Time last_acked_packet_ack_time = 0;
    SendTimeState send_time_state;
  };

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_send_packet_ = 0;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = 0;
  // Packet numbers only grow, so the indexed queue serves as the map.
  congestion_v2::PacketNumberIndexedQueue<Record> map_;
};

}  // namespace veltrane::transport::tuic::congestion
