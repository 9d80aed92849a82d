// The operations through which a QUIC connection drives its congestion
// controller. Pure interface: no transport types, so the controllers build
// and test without the QUIC library, and one adapter maps the library's
// hooks onto it.
//
// Order of the calls (the adapter must keep it; DeliverAckFrame below
// performs the per-frame part):
//   SetRTTStatsProvider once, before anything else;
//   OnPacketSent for every sent packet, counting or not, with the bytes in
//     flight already including the packet when it counts;
//   per acknowledgement frame: the transport updates its RTT statistics;
//     MaybeExitSlowStart when the largest acknowledged packet is newly
//     acknowledged; OnCongestionEvent(largest acked, 0, prior) when the
//     peer reports new ECN CE marks; OnCongestionEvent for each packet that
//     the frame's loss detection declares lost (path-MTU probes left out);
//     OnPacketAcked for each newly acknowledged counting packet; then, when
//     anything was acknowledged or lost, one OnCongestionEventEx with both
//     lists in ascending packet-number order;
//   after a loss time-out that declared packets lost: the OnCongestionEvent
//     calls and OnCongestionEventEx with an empty acknowledged list;
//   SetMaxDatagramSize only when the path's datagram size grows.
// The transport's clock must never read 0: a time of 0 means "unset" to
// every controller. RTT statistics read 0 until the first sample.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace veltrane::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using Time = int64_t;      // monotonic nanoseconds; 0 = unset, a returned 0 = now
using Duration = int64_t;  // nanoseconds
using Bandwidth = uint64_t;  // bits per second

inline constexpr PacketNumber InvalidPacketNumber = -1;
inline constexpr Bandwidth InfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr Duration InfiniteRTT = std::numeric_limits<int64_t>::max();

// The transport's RTT statistics; every value is 0 until the first sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

// A plain value holder, for transports that copy their statistics in and for
// tests.
struct RTTStats final : RTTStatsProvider {
  RTTStats() = default;
  RTTStats(Duration latest_rtt, Duration min_rtt, Duration smoothed_rtt)
      : latest(latest_rtt), min(min_rtt), smoothed(smoothed_rtt) {}
  Duration latest = 0;
  Duration min = 0;
  Duration smoothed = 0;
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
};

struct AckedPacketInfo {
  PacketNumber packet_number = InvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Time receive_time = 0;  // always 0
};

struct LostPacketInfo {
  PacketNumber packet_number = InvalidPacketNumber;
  ByteCount bytes_lost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() { return false; }   // never called by the transport
  virtual bool InSlowStart() { return false; }  // never called by the transport
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                            bool counts_in_flight) = 0;
  virtual void OnRetransmissionTimeout(bool /*packets_retransmitted*/) {}  // never called
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The provider outlives the controller (the connection owns both).
  virtual void SetRTTStatsProvider(const RTTStatsProvider* stats) = 0;
  // Earliest send time; 0 = at once.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;

  // The optional per-frame event; the transport checks HasCongestionEventEx
  // once, when the controller is installed.
  virtual bool HasCongestionEventEx() const { return false; }
  virtual void OnCongestionEventEx(ByteCount /*prior_in_flight*/, Time /*event_time*/,
                                   std::span<const AckedPacketInfo> /*acked*/,
                                   std::span<const LostPacketInfo> /*lost*/) {}
};

// One acknowledgement frame's calls, in the order above. The caller has
// already updated the RTT statistics. ecn_ce: the frame reported new CE
// marks. largest_newly_acked: the frame's largest acknowledged packet was
// newly acknowledged (the RTT was sampled from it).
inline void DeliverAckFrame(CongestionControl& cc, ByteCount prior_in_flight, Time event_time,
                            PacketNumber largest_acked, bool largest_newly_acked, bool ecn_ce,
                            std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost,
                            bool has_ex) {
  if (largest_newly_acked) cc.MaybeExitSlowStart();
  if (ecn_ce) cc.OnCongestionEvent(largest_acked, 0, prior_in_flight);
  for (const auto& p : lost) cc.OnCongestionEvent(p.packet_number, p.bytes_lost, prior_in_flight);
  for (const auto& p : acked) cc.OnPacketAcked(p.packet_number, p.bytes_acked, prior_in_flight, event_time);
  if (has_ex && (!acked.empty() || !lost.empty())) cc.OnCongestionEventEx(prior_in_flight, event_time, acked, lost);
}

// A loss time-out's calls: only losses, and the event with no acknowledgements.
inline void DeliverLossTimeout(CongestionControl& cc, ByteCount prior_in_flight, Time event_time,
                               std::span<const LostPacketInfo> lost, bool has_ex) {
  for (const auto& p : lost) cc.OnCongestionEvent(p.packet_number, p.bytes_lost, prior_in_flight);
  if (has_ex && !lost.empty()) cc.OnCongestionEventEx(prior_in_flight, event_time, {}, lost);
}

}  // namespace veltrane::quic
