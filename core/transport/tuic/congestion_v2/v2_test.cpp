#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/transport/tuic/congestion_v2/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

namespace veltrane::transport::tuic::congestion_v2 {
namespace {

using quic::AckedPacketInfo;
using quic::LostPacketInfo;
using quic::RTTStats;

constexpr Time kMs = 1'000'000;
constexpr Time kStart = 1'000'000'000;

// A sender at a constant rate (one 1000-byte packet per step, a millisecond
// unless set) whose packets come back after a fixed RTT, one event per
// packet; lose(pn) turns an acknowledgement into a loss.
struct Pipe {
  quic::CongestionControl& cc;
  RTTStats rtt;
  Time now = kStart;
  Duration rtt_ns = 50 * kMs;
  Duration step = kMs;
  PacketNumber pn = 0;
  ByteCount in_flight = 0;
  std::deque<std::pair<PacketNumber, Time>> flight;
  std::function<bool(PacketNumber)> lose = [](PacketNumber) { return false; };

  explicit Pipe(quic::CongestionControl& c) : cc(c) { cc.SetRTTStatsProvider(&rtt); }
  // One step: a send, then the event of the packet sent an RTT ago.
  void Step() {
    now += step;
    in_flight += 1000;
    cc.OnPacketSent(now, in_flight, ++pn, 1000, true);
    flight.emplace_back(pn, now);
    if (now - flight.front().second < rtt_ns) return;
    auto [n, sent] = flight.front();
    flight.pop_front();
    ByteCount prior = in_flight;
    in_flight -= 1000;
    if (lose(n)) {
      LostPacketInfo l{n, 1000};
      cc.OnCongestionEventEx(prior, now, {}, std::span(&l, 1));
      return;
    }
    Duration sample = now - sent;
    rtt.latest = sample;
    rtt.min = rtt.min ? std::min(rtt.min, sample) : sample;
    rtt.smoothed = rtt.smoothed ? (7 * rtt.smoothed + sample) / 8 : sample;
    AckedPacketInfo a{n, 1000, 0};
    cc.OnCongestionEventEx(prior, now, std::span(&a, 1), {});
  }
};

TEST(BbrV2, WindowsFollowTheDatagramSize) {
  BbrSender b(1200, 32 * 1200, 20000 * 1200, "");
  EXPECT_EQ(b.initial_congestion_window(), 38400);
  EXPECT_EQ(b.max_congestion_window(), 24000000);
  EXPECT_EQ(b.min_congestion_window(), 4800);
  EXPECT_EQ(b.GetCongestionWindow(), 38400);
  b.SetMaxDatagramSize(1400);
  EXPECT_EQ(b.initial_congestion_window(), 44800);
  EXPECT_EQ(b.max_congestion_window(), 28000000);
  EXPECT_EQ(b.min_congestion_window(), 5600);
  EXPECT_EQ(b.GetCongestionWindow(), 44800) << "the window was the initial one";
  EXPECT_EQ(b.pacer().MaxDatagramSize(), 1400);

  BbrSender at_min(1200, 4800, 24000000, "");
  at_min.SetMaxDatagramSize(1400);
  EXPECT_EQ(at_min.GetCongestionWindow(), 5600);
}

TEST(BbrV2, ProfilesByExactName) {
  struct Case {
    const char* name;
    double high_gain;
    uint64_t startup_rtts;
  } cases[] = {{"standard", 2.885, 3}, {"", 2.885, 3},      {"Aggressive", 2.885, 3}, {"CONSERVATIVE", 2.885, 3},
               {"bogus", 2.885, 3},    {"aggressive", 3.0, 4}, {"conservative", 2.25, 2}};
  for (const auto& c : cases) {
    BbrSender b(1200, 38400, 24000000, c.name);
    EXPECT_EQ(b.config().high_gain, c.high_gain) << c.name;
    EXPECT_EQ(b.config().num_startup_rtts, c.startup_rtts) << c.name;
    EXPECT_EQ(b.profile(), c.name);
    EXPECT_EQ(b.pacing_gain(), c.high_gain) << "startup paces at the high gain";
  }
  BbrSender c(1200, 38400, 24000000, "conservative");
  EXPECT_TRUE(c.sampler().overestimate_avoidance());
}

TEST(BbrV2, PacingBeforeAnRttSample) {
  BbrSender b(1200, 38400, 24000000, "standard");
  RTTStats none;
  b.SetRTTStatsProvider(&none);
  // 2.885 x 38400 bytes per 100 ms.
  EXPECT_EQ(b.BandwidthForPacer(), 1107840u);
  BbrSender tiny(1200, 1000, 24000000, "standard");
  EXPECT_EQ(tiny.BandwidthForPacer(), 65536u) << "the pacer's floor";
}

// Round of the last growth seen by startup, and round in which it ended.
struct StartupEnd {
  uint64_t last_growth = 0;
  uint64_t full = 0;
};

StartupEnd RunStartup(BbrSender& b, Pipe& p, int max_steps = 5000) {
  StartupEnd out;
  Bandwidth seen = 0;
  for (int i = 0; i < max_steps && !b.is_at_full_bandwidth(); ++i) {
    p.Step();
    if (b.bandwidth_at_last_round() != seen) {
      seen = b.bandwidth_at_last_round();
      out.last_growth = b.round_trip_count();
    }
  }
  out.full = b.round_trip_count();
  return out;
}

TEST(BbrV2, StartupEndsAfterRoundsWithoutGrowth) {
  for (auto [profile, rounds] : {std::pair{"standard", 3}, {"conservative", 2}, {"aggressive", 4}}) {
    BbrSender b(1000, 32000, 20000000, profile);
    Pipe p(b);
    StartupEnd e = RunStartup(b, p);
    ASSERT_TRUE(b.is_at_full_bandwidth()) << profile;
    EXPECT_EQ(e.full - e.last_growth, static_cast<uint64_t>(rounds)) << profile;
    EXPECT_NE(b.mode(), BbrSender::Mode::kStartup);
  }
}

// Startup at its first round without growth; losses is the number of loss
// events placed in the round that follows.
bool FullAfterLossyRound(int losses) {
  BbrSender b(1000, 32000, 20000000, "standard");
  Pipe p(b);
  while (b.rounds_without_bandwidth_gain() == 0 && b.round_trip_count() < 100) p.Step();
  EXPECT_EQ(b.rounds_without_bandwidth_gain(), 1u);
  uint64_t round = b.round_trip_count();
  PacketNumber first = p.pn - 40;  // acknowledged inside this round
  p.lose = [first, losses](PacketNumber n) { return n >= first && n < first + 2 * losses && (n - first) % 2 == 0; };
  while (b.round_trip_count() == round) p.Step();
  EXPECT_EQ(b.rounds_without_bandwidth_gain(), 2u);
  return b.is_at_full_bandwidth();
}

TEST(BbrV2, EightLossEventsEndStartupSevenDoNot) {
  EXPECT_TRUE(FullAfterLossyRound(8));
  EXPECT_FALSE(FullAfterLossyRound(7));
}

uint64_t g_rand = 0;

TEST(BbrV2, FirstGainPhaseIsNeverTheDrainingOne) {
  for (uint64_t r : {0, 1, 6, 7, 8, 9999}) {
    BbrSender b(1000, 32000, 20000000, "standard");
    g_rand = r;
    b.SetRandomForTest([] { return g_rand; });
    Pipe p(b);
    for (int i = 0; i < 5000 && b.mode() != BbrSender::Mode::kProbeBandwidth; ++i) p.Step();
    ASSERT_EQ(b.mode(), BbrSender::Mode::kProbeBandwidth);
    int want = static_cast<int>(r % 7);
    if (want > 0) ++want;
    EXPECT_EQ(b.cycle_offset(), want) << r;
    EXPECT_NE(b.cycle_offset(), 1);
    EXPECT_EQ(b.pacing_gain(), BbrSender::kPacingGainCycle[want]);
  }
}

TEST(BbrV2, ExpiredMinRttEntersProbeRttWithTheMinimumWindow) {
  BbrSender b(1000, 32000, 20000000, "standard");
  Pipe p(b);
  RunStartup(b, p);
  for (int i = 0; i < 500; ++i) p.Step();
  Duration low = b.min_rtt();
  EXPECT_EQ(low, 50 * kMs);
  p.rtt_ns = 60 * kMs;  // every later sample is higher
  bool entered = false;
  for (int i = 0; i < 11000 && !entered; ++i) {
    p.Step();
    entered = b.mode() == BbrSender::Mode::kProbeRtt;
  }
  ASSERT_TRUE(entered);
  EXPECT_GT(b.min_rtt(), low) << "the expired minimum takes the higher sample";
  EXPECT_EQ(b.GetCongestionWindow(), b.min_congestion_window());
  EXPECT_FALSE(b.CanSend(b.min_congestion_window()));
  EXPECT_TRUE(b.CanSend(b.min_congestion_window() - 1));
}

// The window holds three write rounds (a millisecond at the pacing rate,
// two to 64 packets) beyond gain x BDP and the ACK height: on a fast path
// with a tiny minimum RTT that is what keeps the sender from waiting on
// every batch of acknowledgements; on a slow one it stays a few packets.
TEST(BbrV2, WindowAllowsThreeWriteRoundsBeyondTheEstimate) {
  struct Case {
    const char* name;
    Duration step;
    Duration rtt;
    ByteCount rounds;  // what three rounds come to
  } cases[] = {
      {"100 MB/s, 50 us", 10'000, 50'000, 3 * 64 * 1000},
      {"1 MB/s, 50 ms", kMs, 50 * kMs, 3 * 2 * 1000},
  };
  for (const auto& c : cases) {
    BbrSender b(1000, 32000, 20000000, "standard");
    Pipe p(b);
    p.step = c.step;
    p.rtt_ns = c.rtt;
    RunStartup(b, p);
    for (int i = 0; i < 2000; ++i) p.Step();
    ASSERT_EQ(b.mode(), BbrSender::Mode::kProbeBandwidth) << c.name;
    ByteCount estimate = b.GetTargetCongestionWindow(b.config().congestion_window_gain_constant);
    EXPECT_EQ(b.GetCongestionWindow(), estimate + c.rounds + b.sampler().MaxAckHeight()) << c.name;
  }
}

TEST(Brutal, WindowAndPacingFollowTheAckRate) {
  BrutalSender s(10'000'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no RTT statistics";
  RTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no sample yet";
  rtt.smoothed = 100 * kMs;
  EXPECT_EQ(s.GetCongestionWindow(), 2000000);
  EXPECT_EQ(s.PacerRate(), 10000000u);
  std::vector<AckedPacketInfo> acked(200);
  std::vector<LostPacketInfo> lost(50);
  s.OnCongestionEventEx(0, 7 * kStart, acked, lost);
  EXPECT_EQ(s.ack_rate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 2500000);
  EXPECT_EQ(s.PacerRate(), 12500000u);
  s.OnCongestionEventEx(0, 7 * kStart + 1, {}, lost);
  EXPECT_EQ(s.ack_rate(), 0.8) << "never below";
  EXPECT_TRUE(s.CanSend(2500000)) << "a full window still sends";
  EXPECT_FALSE(s.CanSend(2500001));
}

TEST(Brutal, SlotsCountPacketsPerSecond) {
  BrutalSender s(1000);
  std::vector<AckedPacketInfo> a40(40);
  std::vector<LostPacketInfo> l9(9);
  s.OnCongestionEventEx(0, 20 * kStart, a40, l9);
  EXPECT_EQ(s.ack_rate(), 1.0) << "49 packets are too few";
  std::vector<LostPacketInfo> l1(1);
  s.OnCongestionEventEx(0, 20 * kStart + 500 * kMs, {}, l1);  // same second: same slot
  EXPECT_DOUBLE_EQ(s.ack_rate(), 0.8);
  s.OnCongestionEventEx(0, 25 * kStart, a40, {});  // five seconds later: the slot is reset
  EXPECT_EQ(s.ack_rate(), 1.0);
  RTTStats rtt(kMs, kMs, kMs);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 1280) << "at least one datagram";
  s.SetMaxDatagramSize(1200);
  EXPECT_EQ(s.GetCongestionWindow(), 1200);
}

TEST(PacerV2, BurstAndLongPause) {
  uint64_t rate = 1'000'000;
  Pacer p(ByteRateSource{[](const void* c) { return *static_cast<const uint64_t*>(c); }, &rate});
  EXPECT_EQ(p.Budget(kStart), 12800);
  rate = 10'000'000;
  EXPECT_EQ(p.Budget(kStart), 40000);
  p.SentPacket(kStart, 50000);
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  rate = 1'000'000'000'000'000;
  EXPECT_EQ(p.TimeUntilSend(), kStart + kMs);
  EXPECT_EQ(p.Budget(kStart + 3600 * kStart), p.MaxBurstSize()) << "the overflowing refill is capped";
}

}  // namespace
}  // namespace veltrane::transport::tuic::congestion_v2
