// Replays the golden traces of fixture.py (the formulas, computed in
// python3) against the controllers' parts, and checks that the committed
// traces are still what the fixture writes.
#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion/bandwidth_sampler.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion/pacer.h"
#include "core/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/transport/tuic/congestion_v2/pacer.h"
#include "core/transport/tuic/congestion_v2/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace v1 = veltrane::transport::tuic::congestion;
namespace v2 = veltrane::transport::tuic::congestion_v2;
namespace quic = veltrane::quic;

namespace {

struct Line {
  int no = 0;
  std::vector<std::string> args;  // op first
  std::vector<std::string> want;  // after "->"
};

std::vector<Line> Read(const std::string& name) {
  std::ifstream in(std::string(CONGESTION_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Line> out;
  std::string text;
  int no = 0;
  while (std::getline(in, text)) {
    ++no;
    if (text.empty() || text[0] == '#') continue;
    Line l;
    l.no = no;
    std::istringstream ss(text);
    std::string w;
    bool after = false;
    while (ss >> w) {
      if (w == "->") {
        after = true;
        continue;
      }
      (after ? l.want : l.args).push_back(w);
    }
    out.push_back(std::move(l));
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

int64_t I(const std::string& s) { return std::stoll(s); }
uint64_t U(const std::string& s) { return std::stoull(s); }

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}
template <typename... T>
std::string Got(T... v) {
  std::vector<std::string> s{std::to_string(v)...};
  return Join(s);
}

#define CHECK_LINE(name, l, got) \
  ASSERT_EQ(got, Join((l).want)) << name << ":" << (l).no << " " << Join((l).args)

TEST(Golden, FixtureWritesTheCommittedTraces) {
  std::string cmd = std::string("/usr/bin/python3 ") + CONGESTION_FIXTURE + " check " + CONGESTION_GOLDEN_DIR;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Golden, CubicCurve) {
  v1::Cubic c;
  for (const auto& l : Read("cubic.txt")) {
    const auto& a = l.args;
    if (a[0] == "loss") {
      int64_t w = c.CongestionWindowAfterPacketLoss(I(a[1]));
      CHECK_LINE("cubic", l, Got(w, c.last_max_congestion_window()));
    } else if (a[0] == "setmax") {
      c.set_last_max_congestion_window(I(a[1]));
    } else if (a[0] == "ack") {
      CHECK_LINE("cubic", l, Got(c.CongestionWindowAfterAck(I(a[1]), I(a[2]), I(a[3]), I(a[4]))));
    } else if (a[0] == "reno") {
      v1::CubicSender s(true, 1, I(a[1]));
      s.OnPacketSent(1, 1, 1, 1, true);
      s.OnCongestionEvent(1, 1, 1);
      CHECK_LINE("cubic", l, Got(s.GetCongestionWindow()));
    } else {
      FAIL() << "unknown op " << a[0];
    }
  }
}

template <typename Pacer, typename Source>
void ReplayPacer(const char* file) {
  uint64_t bw = 0;
  std::optional<Pacer> p;
  for (const auto& l : Read(file)) {
    const auto& a = l.args;
    if (a[0] == "new") {
      bw = U(a[1]);
      p.emplace(Source{[](const void* c) { return *static_cast<const uint64_t*>(c); }, &bw});
    } else if (a[0] == "burst") {
      CHECK_LINE(file, l, Got(p->MaxBurstSize()));
    } else if (a[0] == "budget") {
      CHECK_LINE(file, l, Got(p->Budget(I(a[1]))));
    } else if (a[0] == "sent") {
      p->SentPacket(I(a[1]), I(a[2]));
      CHECK_LINE(file, l, Got(p->BudgetAtLastSent()));
    } else if (a[0] == "tus") {
      CHECK_LINE(file, l, Got(p->TimeUntilSend()));
    } else if (a[0] == "mds") {
      p->SetMaxDatagramSize(I(a[1]));
    } else {
      FAIL() << "unknown op " << a[0];
    }
  }
}

TEST(Golden, Pacers) {
  ReplayPacer<v1::Pacer, v1::BandwidthSource>("pacer_v1.txt");
  ReplayPacer<v2::Pacer, v2::ByteRateSource>("pacer_v2.txt");
}

TEST(Golden, Filters) {
  std::optional<v1::WindowedFilter> f1;
  for (const auto& l : Read("filter_v1.txt")) {
    if (l.args[0] == "new") {
      f1.emplace(I(l.args[1]));
      continue;
    }
    f1->Update(I(l.args[1]), I(l.args[2]));
    CHECK_LINE("filter_v1", l,
               Got(f1->At(0).sample, f1->At(0).time, f1->At(1).sample, f1->At(1).time, f1->At(2).sample, f1->At(2).time));
  }
  using F2 = v2::WindowedFilter<uint64_t, v2::MaxFilter>;
  std::optional<F2> f2;
  for (const auto& l : Read("filter_v2.txt")) {
    if (l.args[0] == "new") {
      f2.emplace(U(l.args[1]));
      continue;
    }
    f2->Update(U(l.args[1]), U(l.args[2]));
    CHECK_LINE("filter_v2", l,
               Got(f2->At(0).sample, f2->At(0).time, f2->At(1).sample, f2->At(1).time, f2->At(2).sample, f2->At(2).time));
  }
}

TEST(Golden, FirstGenerationSampler) {
  std::optional<v1::BandwidthSampler> s;
  for (const auto& l : Read("sampler_v1.txt")) {
    const auto& a = l.args;
    if (a[0] == "new") {
      s.emplace();
    } else if (a[0] == "sent") {
      s->OnPacketSent(I(a[1]), I(a[2]), I(a[3]), I(a[4]), a[5] == "1");
    } else if (a[0] == "acked") {
      v1::BandwidthSample b = s->OnPacketAcked(I(a[1]), I(a[2]));
      CHECK_LINE("sampler_v1", l,
                 Got(b.bandwidth, b.rtt, int(b.state_at_send.is_valid), int(b.state_at_send.is_app_limited)));
    } else if (a[0] == "lost") {
      CHECK_LINE("sampler_v1", l, Got(int(s->OnCongestionEvent(I(a[1])).is_valid)));
    } else if (a[0] == "applimited") {
      s->MarkAppLimited();
    } else if (a[0] == "totals") {
      CHECK_LINE("sampler_v1", l, Got(s->total_bytes_sent(), s->total_bytes_acked(), s->total_bytes_lost()));
    } else {
      FAIL() << "unknown op " << a[0];
    }
  }
}

// "A1:1000,2:1000" after its one-letter tag.
template <typename Info>
std::vector<Info> Packets(const std::string& s) {
  std::vector<Info> out;
  std::istringstream in(s.substr(1));
  std::string item;
  while (std::getline(in, item, ',')) {
    auto colon = item.find(':');
    Info p{};
    p.packet_number = I(item.substr(0, colon));
    if constexpr (std::is_same_v<Info, quic::AckedPacketInfo>) {
      p.bytes_acked = I(item.substr(colon + 1));
    } else {
      p.bytes_lost = I(item.substr(colon + 1));
    }
    out.push_back(p);
  }
  return out;
}

TEST(Golden, SecondGenerationSampler) {
  std::unique_ptr<v2::BandwidthSampler> s;
  for (const auto& l : Read("sampler_v2.txt")) {
    const auto& a = l.args;
    if (a[0] == "new") {
      s = std::make_unique<v2::BandwidthSampler>(10);
      if (a[1] == "1") s->EnableOverestimateAvoidance();
      s->SetReduceExtraAckedOnBandwidthIncrease(a[2] == "1");
    } else if (a[0] == "sent") {
      s->OnPacketSent(I(a[1]), I(a[2]), I(a[3]), I(a[4]), a[5] == "1");
    } else if (a[0] == "event") {
      auto acked = Packets<quic::AckedPacketInfo>(a[4]);
      auto lost = Packets<quic::LostPacketInfo>(a[5]);
      v2::CongestionEventSample e = s->OnCongestionEvent(I(a[1]), acked, lost, U(a[2]), quic::InfiniteBandwidth, U(a[3]));
      const auto& st = e.last_packet_send_state;
      std::string last = st.is_valid ? Got(1, int(st.is_app_limited), st.bytes_in_flight) : "0 0 0";
      CHECK_LINE("sampler_v2", l,
                 Got(e.sample_max_bandwidth, int(e.sample_is_app_limited), e.sample_rtt, e.sample_max_inflight) + " " +
                     last + " " + std::to_string(e.extra_acked));
    } else if (a[0] == "remove") {
      s->RemoveObsoletePackets(I(a[1]));
    } else if (a[0] == "applimited") {
      s->OnAppLimited();
    } else if (a[0] == "resettracker") {
      s->ResetMaxAckHeightTracker(I(a[1]), U(a[2]));
    } else if (a[0] == "maxackheight") {
      CHECK_LINE("sampler_v2", l, Got(s->MaxAckHeight()));
    } else if (a[0] == "totals") {
      CHECK_LINE("sampler_v2", l, Got(s->TotalBytesSent(), s->TotalBytesAcked(), s->TotalBytesLost()));
    } else {
      FAIL() << "unknown op " << a[0];
    }
  }
}

TEST(Golden, BrutalAckRate) {
  std::unique_ptr<v2::BrutalSender> s;
  quic::RTTStats rtt;
  for (const auto& l : Read("brutal.txt")) {
    const auto& a = l.args;
    if (a[0] == "new") {
      s = std::make_unique<v2::BrutalSender>(I(a[1]));
      s->SetRTTStatsProvider(&rtt);
    } else if (a[0] == "window") {
      rtt.smoothed = I(a[1]);
      CHECK_LINE("brutal", l, Got(s->GetCongestionWindow()));
    } else if (a[0] == "event") {
      std::vector<quic::AckedPacketInfo> acked(U(a[2]));
      std::vector<quic::LostPacketInfo> lost(U(a[3]));
      s->OnCongestionEventEx(0, I(a[1]), acked, lost);
      ASSERT_EQ(s->ack_rate(), std::strtod(l.want[0].c_str(), nullptr)) << "brutal:" << l.no;
      rtt.smoothed = 100'000'000;
      ASSERT_EQ(Got(s->GetCongestionWindow(), s->PacerRate()), l.want[1] + " " + l.want[2]) << "brutal:" << l.no;
    } else {
      FAIL() << "unknown op " << a[0];
    }
  }
}

}  // namespace
