#include "core/common/quic/congestion.h"
#include "core/log/log.h"
#include "core/transport/tuic/congestion/bandwidth_sampler.h"
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::transport::tuic::congestion {
namespace {

using quic::AckedPacketInfo;
using quic::LostPacketInfo;
using quic::RTTStats;

constexpr Time kMs = 1'000'000;
constexpr Time kStart = 1'000'000'000;  // the clock never reads 0

// Records the calls a controller gets.
struct Recorder final : quic::CongestionControl {
  std::string calls;
  bool ex = true;
  void Add(const std::string& c) { calls += (calls.empty() ? "" : " ") + c; }
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time) override { return true; }
  void MaybeExitSlowStart() override { Add("exit?"); }
  void OnCongestionEvent(PacketNumber n, ByteCount b, ByteCount) override {
    Add("lost" + std::to_string(n) + "/" + std::to_string(b));
  }
  void OnPacketAcked(PacketNumber n, ByteCount, ByteCount, Time) override { Add("acked" + std::to_string(n)); }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const quic::RTTStatsProvider*) override {}
  Time TimeUntilSend(ByteCount) override { return 0; }
  bool HasCongestionEventEx() const override { return ex; }
  void OnCongestionEventEx(ByteCount prior, Time, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    Add("event" + std::to_string(a.size()) + "+" + std::to_string(l.size()) + "@" + std::to_string(prior));
  }
};

TEST(Interface, OneFramesCallsInOrder) {
  Recorder r;
  std::vector<AckedPacketInfo> acked{{7, 1000, 0}, {9, 1000, 0}};
  std::vector<LostPacketInfo> lost{{3, 1000}};
  quic::DeliverAckFrame(r, 5000, kStart, 9, true, true, acked, lost, r.HasCongestionEventEx());
  EXPECT_EQ(r.calls, "exit? lost9/0 lost3/1000 acked7 acked9 event2+1@5000");
  r.calls.clear();
  quic::DeliverAckFrame(r, 5000, kStart, 9, false, false, {}, {}, true);
  EXPECT_EQ(r.calls, "") << "a frame with nothing new makes no event";
  quic::DeliverLossTimeout(r, 5000, kStart, lost, true);
  EXPECT_EQ(r.calls, "lost3/1000 event0+1@5000");
  r.calls.clear();
  r.ex = false;
  quic::DeliverAckFrame(r, 5000, kStart, 9, false, false, acked, {}, r.HasCongestionEventEx());
  EXPECT_EQ(r.calls, "acked7 acked9");
}

TEST(CubicSender, FreshWindowIs32DatagramsOf1280) {
  CubicSender s(false, 1280, 32 * 1280, 20000 * 1280);
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_TRUE(s.CanSend(40959));
  EXPECT_FALSE(s.CanSend(40960));
}

TEST(CubicSender, OneReductionPerWindowOfData) {
  for (bool reno : {false, true}) {
    CubicSender s(reno, 1000, 100000);
    RTTStats rtt;
    s.SetRTTStatsProvider(&rtt);
    for (int pn = 1; pn <= 10; ++pn) s.OnPacketSent(kStart, pn * 1000, pn, 1000, true);
    s.OnCongestionEvent(1, 1000, 10000);
    EXPECT_EQ(s.GetCongestionWindow(), 70000) << reno;
    s.OnCongestionEvent(2, 1000, 10000);
    s.OnCongestionEvent(3, 1000, 10000);
    EXPECT_EQ(s.GetCongestionWindow(), 70000) << "packets sent before the cut reduce nothing";
    EXPECT_EQ(s.SlowStartThreshold(), 70000);
    s.OnPacketSent(kStart + kMs, 1000, 11, 1000, true);
    s.OnCongestionEvent(11, 1000, 1000);
    EXPECT_EQ(s.GetCongestionWindow(), 49000) << reno;
  }
}

TEST(Cubic, ReductionsAtTheNumbers) {
  Cubic c;
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.last_max_congestion_window(), 100000);
  c.set_last_max_congestion_window(101281);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.last_max_congestion_window(), 85000);
  c.set_last_max_congestion_window(101280);  // not above window + 1280
  c.CongestionWindowAfterPacketLoss(100000);
  EXPECT_EQ(c.last_max_congestion_window(), 100000);
  EXPECT_NEAR(Cubic::Alpha(), 0.5294118f, 1e-7);
}

TEST(CubicSender, NoReductionBelowTwoDatagrams) {
  CubicSender s(false, 1280, 2 * 1280);
  for (int pn = 1; pn <= 3; ++pn) {
    s.OnPacketSent(kStart + pn, 1280, pn, 1280, true);
    s.OnCongestionEvent(pn, 1280, 1280);
  }
  EXPECT_EQ(s.GetCongestionWindow(), 2560);
}

TEST(CubicSender, WindowAtTheFloorFollowsDatagramSize) {
  CubicSender at_floor(false, 1252, 2 * 1252);
  at_floor.SetMaxDatagramSize(1350);
  EXPECT_EQ(at_floor.GetCongestionWindow(), 2 * 1350);
  EXPECT_EQ(at_floor.pacer().MaxDatagramSize(), 1350);
  CubicSender other(false, 1252, 3 * 1252);
  other.SetMaxDatagramSize(1350);
  EXPECT_EQ(other.GetCongestionWindow(), 3 * 1252);
}

// A shrinking size is the transport's fault: logged, the size kept (debug
// builds stop at an assertion).
TEST(CubicSender, DecreasedDatagramSizeIsReported) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  CubicSender s(false, 1350, 40000);
  BbrSender b(1350, 40000, 12800000);
  EXPECT_DEBUG_DEATH(s.SetMaxDatagramSize(1280), "decreased max datagram size");
  EXPECT_DEBUG_DEATH(b.SetMaxDatagramSize(1280), "decreased max datagram size");
  log::SetOutput(nullptr);
#ifdef NDEBUG
  EXPECT_EQ(s.MaxDatagramSize(), 1350);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("congestion BUG: decreased max datagram size from 1350 to 1280"), std::string::npos);
#endif
}

TEST(CubicSender, AppLimitedAcksDoNotGrowAndRestartEpoch) {
  CubicSender s(false, 1000, 100000);
  RTTStats rtt(50 * kMs, 50 * kMs, 50 * kMs);
  s.SetRTTStatsProvider(&rtt);
  for (int pn = 1; pn <= 3; ++pn) s.OnPacketSent(kStart, pn * 1000, pn, 1000, true);
  s.OnCongestionEvent(1, 1000, 3000);  // out of slow start at 70000
  for (int pn = 4; pn <= 200; ++pn) s.OnPacketSent(kStart + pn * kMs, 70000, pn, 1000, true);
  // Window-limited: grows, and the epoch starts.
  s.OnPacketAcked(4, 1000, 70000, kStart + 300 * kMs);
  EXPECT_NE(s.cubic().epoch(), 0);
  ByteCount w = s.GetCongestionWindow();
  // 3 datagrams + 1 below the window: not window-limited.
  s.OnPacketAcked(5, 1000, w - 4000, kStart + 400 * kMs);
  EXPECT_EQ(s.GetCongestionWindow(), w);
  EXPECT_EQ(s.cubic().epoch(), 0);
  s.OnPacketAcked(6, 1000, w - 3000, kStart + 500 * kMs);  // exactly 3 below: limited
  EXPECT_GE(s.GetCongestionWindow(), w);
  EXPECT_NE(s.cubic().epoch(), 0);
}

TEST(CubicSender, RenoGrowsOneDatagramPerWindow) {
  CubicSender s(true, 1000, 10000);
  for (int pn = 1; pn <= 40; ++pn) s.OnPacketSent(kStart, 10000, pn, 1000, true);
  s.OnCongestionEvent(1, 1000, 10000);  // 7000
  s.OnPacketSent(kStart + 1, 7000, 41, 1000, true);
  for (int pn = 41; pn < 41 + 6; ++pn) s.OnPacketAcked(pn, 1000, 7000, kStart + 2);
  EXPECT_EQ(s.GetCongestionWindow(), 7000);
  s.OnPacketAcked(47, 1000, 7000, kStart + 2);
  EXPECT_EQ(s.GetCongestionWindow(), 8000);
}

// Long after the epoch began, offset^3 no longer fits 64 bits: the curve
// saturates and the ack cap (window + acked/2) still bounds the window.
TEST(Cubic, HugeOffsetSaturates) {
  Cubic c;
  c.set_last_max_congestion_window(1000000);
  ByteCount w = c.CongestionWindowAfterAck(1000, 500000, 0, kStart);
  EXPECT_LE(w, 500000 + 500);
  w = c.CongestionWindowAfterAck(1000, 500000, 0, kStart + int64_t{3600} * 24 * 365 * 1000 * kMs);
  EXPECT_EQ(w, 500000 + 500);
  w = c.CongestionWindowAfterAck(1000, 500000, INT64_MAX / 2, kStart);
  EXPECT_LE(w, 500000 + 500);
}

TEST(HybridSlowStart, ExitsOnRttRiseAfterEightSamples) {
  HybridSlowStart h;
  h.last_sent_packet_number = 10;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(120 * kMs, 100 * kMs, 16));
  EXPECT_TRUE(h.ShouldExitSlowStart(120 * kMs, 100 * kMs, 16));  // 20 ms > 12.5 ms threshold
  EXPECT_TRUE(h.hystart_found);
  HybridSlowStart small;
  for (int i = 0; i < 7; ++i) small.ShouldExitSlowStart(120 * kMs, 100 * kMs, 15);
  EXPECT_FALSE(small.ShouldExitSlowStart(120 * kMs, 100 * kMs, 15)) << "needs 16 datagrams of window";
  EXPECT_TRUE(small.hystart_found);
  EXPECT_TRUE(small.ShouldExitSlowStart(120 * kMs, 100 * kMs, 15)) << "found for good";
  HybridSlowStart steady;  // 4 ms floor of the threshold
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(steady.ShouldExitSlowStart(13 * kMs, 10 * kMs, 32));
}

TEST(CubicSender, HybridSlowStartEndsSlowStart) {
  CubicSender s(false, 1000, 20000);
  RTTStats rtt(130 * kMs, 100 * kMs, 110 * kMs);
  s.SetRTTStatsProvider(&rtt);
  for (int pn = 1; pn <= 20; ++pn) s.OnPacketSent(kStart, pn * 1000, pn, 1000, true);
  for (int i = 0; i < 8; ++i) s.MaybeExitSlowStart();
  EXPECT_FALSE(s.InSlowStart());
  EXPECT_EQ(s.SlowStartThreshold(), 20000);
}

struct FixedBandwidth {
  Bandwidth bw;
  static Bandwidth Get(const void* c) { return static_cast<const FixedBandwidth*>(c)->bw; }
};

TEST(Pacer, UnknownBandwidthStartsWithTenDatagrams) {
  FixedBandwidth f{quic::InfiniteBandwidth};
  Pacer p(BandwidthSource{FixedBandwidth::Get, &f});
  EXPECT_EQ(p.AdjustedBandwidth(), 2882303761517117438u);
  EXPECT_EQ(p.MaxBurstSize(), 12520);
  EXPECT_EQ(p.Budget(kStart), 12520);
  CubicSender s(false, 1280, 40960);
  EXPECT_EQ(s.pacer().Budget(kStart), 12520) << "no RTT statistics yet";
}

TEST(Pacer, ShortBudgetWaitsAtLeastOneMillisecond) {
  FixedBandwidth f{800'000'000'000};  // 100 GB/s before the 5/4
  Pacer p(BandwidthSource{FixedBandwidth::Get, &f});
  p.SentPacket(kStart, p.Budget(kStart));
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  EXPECT_EQ(p.TimeUntilSend(), kStart + kMs);
  f.bw = 8000;  // 1250 bytes/s adjusted
  EXPECT_EQ(p.TimeUntilSend(), kStart + 1'001'600'000);  // 1252 bytes at 1250 B/s
  p.SentPacket(kStart + 2 * kMs, 100);
  EXPECT_EQ(p.BudgetAtLastSent(), 0) << "a send above the budget leaves 0";
}

TEST(WindowedFilterV1, TheWindowOfTen) {
  WindowedFilter f(10);
  auto state = [&] {
    std::string s;
    for (int i = 0; i < 3; ++i) s += std::to_string(f.At(i).sample) + "@" + std::to_string(f.At(i).time) + " ";
    return s;
  };
  f.Update(5, 1);
  EXPECT_EQ(state(), "5@1 5@1 5@1 ");
  f.Update(3, 2);
  f.Update(4, 3);
  EXPECT_EQ(state(), "5@1 5@1 5@1 ");
  f.Update(4, 4);
  EXPECT_EQ(state(), "5@1 4@4 4@4 ");
  f.Update(3, 5);
  EXPECT_EQ(state(), "5@1 4@4 4@4 ");
  f.Update(2, 12);
  EXPECT_EQ(state(), "4@4 4@4 2@12 ");
  f.Update(6, 13);
  EXPECT_EQ(state(), "6@13 6@13 6@13 ");
}

TEST(BandwidthSamplerV1, IntervalsAndEmptySamples) {
  BandwidthSampler s;
  // Nothing in flight before packet 1: the interval starts at its send.
  s.OnPacketSent(kStart, 1, 1000, 1000, true);
  s.OnPacketSent(kStart + 10 * kMs, 2, 1000, 2000, true);
  BandwidthSample a = s.OnPacketAcked(kStart + 50 * kMs, 1);
  EXPECT_TRUE(a.state_at_send.is_valid);
  EXPECT_EQ(a.rtt, 50 * kMs);
  EXPECT_EQ(a.bandwidth, 1000ull * 1000000000 / (50 * kMs) * 8);
  s.OnPacketSent(kStart + 50 * kMs, 3, 1000, 2000, true);
  BandwidthSample same = s.OnPacketAcked(kStart + 50 * kMs, 3);  // at the interval start
  EXPECT_FALSE(same.state_at_send.is_valid);
  EXPECT_EQ(s.total_bytes_acked(), 2000);
  EXPECT_TRUE(s.OnPacketAcked(kStart + 55 * kMs, 2).state_at_send.is_valid);
  EXPECT_EQ(s.total_bytes_acked(), 3000);
  EXPECT_FALSE(s.OnPacketAcked(kStart + 60 * kMs, 2).state_at_send.is_valid) << "already removed";
  EXPECT_FALSE(s.OnPacketAcked(kStart + 60 * kMs, 99).state_at_send.is_valid);
  EXPECT_EQ(s.total_bytes_acked(), 3000);

  BandwidthSampler busy;  // in flight at the first send: no interval yet
  busy.OnPacketSent(kStart, 5, 1000, 3000, true);
  busy.OnPacketSent(kStart, 5, 1000, 4000, true);  // same number: the first record stays
  EXPECT_EQ(busy.total_bytes_sent(), 2000);
  EXPECT_FALSE(busy.OnPacketAcked(kStart + 50 * kMs, 5).state_at_send.is_valid);
  busy.OnPacketSent(kStart + 60 * kMs, 6, 1000, 3000, true);
  BandwidthSample later = busy.OnPacketAcked(kStart + 110 * kMs, 6);
  EXPECT_TRUE(later.state_at_send.is_valid);
  EXPECT_EQ(busy.tracked_packets(), 0u);
  EXPECT_TRUE(busy.OnCongestionEvent(7).is_valid == false);
}

// Sends n packets of 1000 bytes and acknowledges them in one event.
struct BbrV1Driver {
  BbrSender b{1000, 40960, 12800000};
  RTTStats rtt;
  PacketNumber pn = 0;
  Time now = kStart;
  BbrV1Driver() { b.SetRTTStatsProvider(&rtt); }
  void Round(int n, int lost = 0) {
    std::vector<AckedPacketInfo> acked;
    std::vector<LostPacketInfo> lostv;
    for (int i = 0; i < n; ++i) {
      b.OnPacketSent(now, (i + 1) * 1000, ++pn, 1000, true);
      if (i < lost) {
        lostv.push_back({pn, 1000});
      } else {
        acked.push_back({pn, 1000, 0});
      }
    }
    now += 50 * kMs;
    rtt.latest = rtt.min = rtt.smoothed = 50 * kMs;
    b.OnCongestionEventEx(n * 1000, now, acked, lostv);
  }
};

TEST(BbrV1, StartsAtTheGivenWindowAndOnlyTheEventCounts) {
  BbrSender b(1280, 40960, 12800000);
  EXPECT_EQ(b.GetCongestionWindow(), 40960);
  EXPECT_TRUE(b.CanSend(40959));
  b.OnPacketAcked(1, 1000, 1000, kStart);
  b.OnCongestionEvent(1, 1000, 1000);
  b.MaybeExitSlowStart();
  EXPECT_EQ(b.GetCongestionWindow(), 40960);
  EXPECT_EQ(b.BandwidthEstimate(), quic::InfiniteBandwidth);
  EXPECT_EQ(b.GetTargetCongestionWindow(2.0), 2 * 40960) << "unknown estimate: gain x initial window";
  EXPECT_EQ(b.pacer().Budget(kStart), 12520);
  EXPECT_EQ(b.WindowFloor(), 4 * 1280);
}

TEST(BbrV1, LossOnlyEventStartsNoRoundAndNoRecovery) {
  BbrV1Driver d;
  d.Round(10);
  int64_t rounds = d.b.round_trip_count();
  d.b.OnPacketSent(d.now, 1000, ++d.pn, 1000, true);
  std::vector<LostPacketInfo> lost{{d.pn, 1000}};
  d.b.OnCongestionEventEx(1000, d.now + kMs, {}, lost);
  EXPECT_EQ(d.b.round_trip_count(), rounds);
  EXPECT_EQ(d.b.recovery_state(), BbrSender::Recovery::kNotInRecovery);
  EXPECT_EQ(d.b.sampler().total_bytes_lost(), 1000);
}

TEST(BbrV1, ThreeRoundsWithoutGrowthEndStartup) {
  BbrV1Driver d;
  d.Round(41);  // 41000 acked: past the initial window, so the window stops growing
  EXPECT_EQ(d.b.mode(), BbrSender::Mode::kStartup);
  d.Round(20);
  d.Round(20);
  EXPECT_FALSE(d.b.is_at_full_bandwidth());
  d.Round(20);
  EXPECT_TRUE(d.b.is_at_full_bandwidth());
  EXPECT_NE(d.b.mode(), BbrSender::Mode::kStartup);
  EXPECT_LE(d.b.GetCongestionWindow(), 10000 * 1000);
}

TEST(BbrV1, RecoveryOnLossWithAcks) {
  BbrV1Driver d;
  d.Round(41);
  d.Round(20, 2);
  EXPECT_EQ(d.b.recovery_state(), BbrSender::Recovery::kConservation);
  EXPECT_GE(d.b.recovery_window(), d.b.WindowFloor());
  d.Round(20);
  EXPECT_EQ(d.b.recovery_state(), BbrSender::Recovery::kNotInRecovery) << "a packet was sent after the mark";
}

TEST(BbrV1, FloorFollowsDatagramSize) {
  BbrSender b(1000, 4000, 4000);
  b.SetMaxDatagramSize(1200);
  EXPECT_EQ(b.GetCongestionWindow(), 4800);
  BbrSender other(1000, 40960, 12800000);
  other.SetMaxDatagramSize(1200);
  EXPECT_EQ(other.GetCongestionWindow(), 40960);
}

TEST(BbrV1, CanSendAndTimeUntilSendRecordInFlight) {
  BbrSender b(1000, 40960, 12800000);
  b.CanSend(1234);
  EXPECT_EQ(b.bytes_in_flight(), 1234);
  b.TimeUntilSend(4321);
  EXPECT_EQ(b.bytes_in_flight(), 4321);
}

}  // namespace
}  // namespace veltrane::transport::tuic::congestion
