#include "core/transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::transport::hysteria {
namespace {

using quic::AckedPacketInfo;
using quic::LostPacketInfo;
using quic::RTTStats;
using quic::Time;

constexpr Time kMs = 1'000'000;
constexpr Time kSec = 1'000'000'000;

void Event(BrutalSender& s, Time t, size_t acked, size_t lost) {
  std::vector<AckedPacketInfo> a(acked);
  std::vector<LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(HysteriaBrutalTest, WindowFromTheLargerRTT) {
  BrutalSender s(10'000'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no RTT source";
  RTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no sample yet, whatever the rate";
  rtt.smoothed = 100 * kMs;
  rtt.latest = 40 * kMs;
  EXPECT_EQ(s.GetCongestionWindow(), 1'500'000) << "1.5 x the bytes of one smoothed RTT";
  rtt.latest = 200 * kMs;
  EXPECT_EQ(s.GetCongestionWindow(), 3'000'000) << "the latest sample when it is larger";
  EXPECT_TRUE(s.CanSend(2'999'999));
  EXPECT_FALSE(s.CanSend(3'000'000)) << "a full window sends no more";
  // No floor of one datagram: a tiny rate gives a tiny window.
  BrutalSender tiny(1000);
  RTTStats one(kMs, kMs, kMs);
  tiny.SetRTTStatsProvider(&one);
  EXPECT_EQ(tiny.GetCongestionWindow(), 1);
}

TEST(HysteriaBrutalTest, AckRateOverFiveSeconds) {
  struct Case {
    size_t acked, lost;
    double rate;
  };
  for (const Case& c : {Case{100, 0, 1.0}, Case{60, 40, 0.8}, Case{90, 10, 0.9}, Case{10, 39, 1.0}, Case{1, 99, 0.8}}) {
    BrutalSender s(1'000'000);
    Event(s, 20 * kSec, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.rate) << c.acked << "/" << c.lost;
  }
  BrutalSender s(1'000'000);
  RTTStats rtt(0, 0, 100 * kMs);
  s.SetRTTStatsProvider(&rtt);
  Event(s, 20 * kSec, 30, 10);
  EXPECT_EQ(s.AckRate(), 1.0) << "40 packets are too few";
  Event(s, 20 * kSec + 900 * kMs, 30, 30);  // same second, same slot
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.PacerRate(), 1'250'000u) << "the pacer at 1.25 x bps";
  EXPECT_EQ(s.GetCongestionWindow(), 187'500);
  Event(s, 24 * kSec, 40, 0);  // four seconds later: the old slot still counts
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8) << "100 of 140: the floor";
  Event(s, 26 * kSec, 40, 0);  // second 20 is now too old: 40 + 40 acked only
  EXPECT_EQ(s.AckRate(), 1.0);
  Event(s, 30 * kSec, 0, 100);  // second 20's slot is reset; 40 of 140 counted
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
}

TEST(HysteriaBrutalTest, PacerBurstsOfTwoMilliseconds) {
  // Low rate: ten datagrams of 1252 bytes.
  BrutalSender slow(1'000'000);
  EXPECT_EQ(slow.Pacer().MaxBurstSize(), 12520);
  EXPECT_TRUE(slow.HasPacingBudget(kSec));
  EXPECT_EQ(slow.TimeUntilSend(0), 0);
  // The first packet may take the whole burst; one larger leaves none.
  slow.OnPacketSent(kSec, 0, 1, 12520, true);
  EXPECT_EQ(slow.Pacer().BudgetAtLastSent(), 0);
  EXPECT_FALSE(slow.HasPacingBudget(kSec));
  // 1252 bytes at 1 MB/s: 1.252 ms.
  EXPECT_EQ(slow.TimeUntilSend(0), kSec + 1'252'000);
  EXPECT_TRUE(slow.HasPacingBudget(kSec + 1'252'000));
  // High rate: 2 ms of 100 MB/s.
  BrutalSender fast(100'000'000);
  EXPECT_EQ(fast.Pacer().MaxBurstSize(), 200'000);
  fast.OnPacketSent(kSec, 0, 1, 300'000, true);
  EXPECT_EQ(fast.Pacer().BudgetAtLastSent(), 0);
  EXPECT_EQ(fast.TimeUntilSend(0), kSec + kMs) << "at least 1 ms";
  // A refill whose product leaves 64 bits gives a full burst, not a wrap.
  BrutalSender huge(int64_t{1} << 50);
  huge.OnPacketSent(kSec, 0, 1, 1, true);
  const auto burst = huge.Pacer().MaxBurstSize();
  for (Time later : {kSec + 10 * kSec, kSec + 100'000 * kSec}) EXPECT_EQ(huge.Pacer().Budget(later), burst) << later;
  huge.SetMaxDatagramSize(1400);
  EXPECT_EQ(huge.Pacer().MaxDatagramSize(), 1400);
}

}  // namespace
}  // namespace veltrane::transport::hysteria
