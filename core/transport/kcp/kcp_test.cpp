#include "core/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace veltrane::transport::kcp {
namespace {

TEST(KcpSegments, HeaderRoundTripAndErrors) {
  SegmentHeader h{.conv = 0xfaed8a7c, .cmd = CmdPush, .frg = 0, .wnd = 512, .ts = 1105, .sn = 7, .una = 3, .len = 2};
  std::vector<uint8_t> b(kOverhead + 2);
  EncodeHeader(h, b.data());
  // little-endian throughout, as kcptun sends it
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), (std::vector<uint8_t>{0x7c, 0x8a, 0xed, 0xfa, 81, 0, 0, 2}));
  int seen = 0;
  EXPECT_FALSE(ForEachSegment(b, [&](const SegmentHeader& g, std::span<const uint8_t> d) {
    EXPECT_EQ(g.sn, 7u);
    EXPECT_EQ(g.una, 3u);
    EXPECT_EQ(d.size(), 2u);
    seen++;
  }));
  EXPECT_EQ(seen, 1);
  auto cut = b;
  cut.pop_back();
  auto bad = b;
  bad[4] = 80;
  for (const auto& v : {std::vector<uint8_t>(10), cut, bad})
    EXPECT_TRUE(ForEachSegment(v, [](const SegmentHeader&, std::span<const uint8_t>) {}));
  Kcp k(1, [](std::span<const uint8_t>) {});
  EXPECT_TRUE(k.Input(b, 0, false));  // another conversation
}

// Two engines over a lossy, reordering link on a simulated clock.
struct Link {
  std::mt19937 rng{42};
  double loss = 0;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> ab, ba;  // arrival time, bytes
  uint32_t now = 0;
  void Push(std::deque<std::pair<uint32_t, std::vector<uint8_t>>>& q, std::span<const uint8_t> d) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    q.emplace_back(now + 5 + rng() % 10, std::vector<uint8_t>(d.begin(), d.end()));
  }
};

TEST(KcpArq, StreamArrivesWholeUnderLoss) {
  struct Case {
    double loss;
    int nodelay, interval, resend, nc;
  };
  for (auto tc : {Case{0, 0, 40, 2, 1}, Case{0.05, 0, 30, 2, 1}, Case{0.2, 1, 10, 2, 1}, Case{0.2, 0, 20, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "loss " << tc.loss << " nodelay " << tc.nodelay << " nc " << tc.nc);
    Link link;
    link.loss = tc.loss;
    Kcp a(9, [&](std::span<const uint8_t> d) { link.Push(link.ab, d); });
    Kcp b(9, [&](std::span<const uint8_t> d) { link.Push(link.ba, d); });
    for (Kcp* k : {&a, &b}) {
      k->SetNoDelay(tc.nodelay, tc.interval, tc.resend, tc.nc);
      k->SetWindow(128, 128);
      k->SetMtu(1350);
    }
    std::vector<uint8_t> out(300000), in;
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 31 + i / 977);
    size_t sent = 0;
    std::vector<uint8_t> buf(4096);
    for (int step = 0; step < 200000 && in.size() < out.size(); step++) {
      link.now += 1;
      while (sent < out.size() && a.WaitSnd() < 256) {
        size_t n = std::min<size_t>(7000, out.size() - sent);
        a.Send(std::span<const uint8_t>(out).subspan(sent, n));
        sent += n;
      }
      auto deliver = [&](auto& q, Kcp& to) {
        std::stable_sort(q.begin(), q.end(), [](auto& x, auto& y) { return x.first < y.first; });
        while (!q.empty() && q.front().first <= link.now) {
          EXPECT_FALSE(to.Input(q.front().second, link.now, false));
          q.pop_front();
        }
      };
      deliver(link.ab, b);
      deliver(link.ba, a);
      if (link.now % uint32_t(tc.interval) == 0) {
        a.Flush(link.now);
        b.Flush(link.now);
      }
      while (size_t n = b.Recv(buf)) in.insert(in.end(), buf.begin(), buf.begin() + long(n));
    }
    ASSERT_EQ(in.size(), out.size());
    EXPECT_TRUE(in == out);
    EXPECT_FALSE(a.Dead());
  }
}

// What the receiver acknowledges at a flush: segments below its next
// expected one only through una (and the newest, for the sender's round
// trip), segments past a gap one by one. The sender's buffer empties on
// it either way.
TEST(KcpArq, AcknowledgementsBelowUnaFold) {
  struct Case {
    const char* name;
    std::vector<int> lost;          // of the sender's ten segments
    std::vector<uint32_t> acked;    // the sequence numbers acknowledged
    uint32_t una;
  };
  const Case cases[] = {
      {"in order", {}, {9}, 10},
      {"gap at 4", {4}, {5, 6, 7, 8, 9}, 4},
      {"first lost", {0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"last lost", {9}, {8}, 9},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<uint8_t>> ab, ba;
    Kcp a(3, [&](std::span<const uint8_t> d) { ab.emplace_back(d.begin(), d.end()); });
    Kcp b(3, [&](std::span<const uint8_t> d) { ba.emplace_back(d.begin(), d.end()); });
    for (Kcp* k : {&a, &b}) {
      k->SetNoDelay(0, 30, 2, 1);
      k->SetWindow(128, 128);
      k->SetMtu(100);  // one segment a datagram
    }
    std::vector<uint8_t> data(10 * a.Mss(), 5);
    a.Send(data);
    a.Flush(0);
    ASSERT_EQ(ab.size(), 10u);
    for (size_t i = 0; i < ab.size(); i++)
      if (std::find(tc.lost.begin(), tc.lost.end(), int(i)) == tc.lost.end()) (void)b.Input(ab[i], 5, false);
    b.Flush(10);
    std::vector<uint32_t> acked;
    uint32_t una = 0;
    for (const auto& d : ba)
      (void)ForEachSegment(d, [&](const SegmentHeader& h, std::span<const uint8_t>) {
        if (h.cmd != CmdAck) return;
        acked.push_back(h.sn);
        una = h.una;
      });
    EXPECT_EQ(acked, tc.acked);
    EXPECT_EQ(una, tc.una);
    for (const auto& d : ba) (void)a.Input(d, 15, false);
    EXPECT_EQ(a.WaitSnd(), tc.lost.size());
  }
}

// A reader that stops reading closes the window; the sender waits and
// resumes once the window opens again.
TEST(KcpArq, FullReceiveWindowStallsSender) {
  std::deque<std::vector<uint8_t>> ab, ba;
  Kcp a(1, [&](std::span<const uint8_t> d) { ab.emplace_back(d.begin(), d.end()); });
  Kcp b(1, [&](std::span<const uint8_t> d) { ba.emplace_back(d.begin(), d.end()); });
  for (Kcp* k : {&a, &b}) {
    k->SetNoDelay(1, 10, 2, 1);
    k->SetWindow(256, 128);
  }
  std::vector<uint8_t> data(1000 * 1376, 7);
  a.Send(data);
  uint32_t now = 0;
  auto pump = [&] {
    for (int i = 0; i < 50; i++) {
      now += 10;
      a.Flush(now);
      while (!ab.empty()) {
        (void)b.Input(ab.front(), now, false);
        ab.pop_front();
      }
      b.Flush(now);
      while (!ba.empty()) {
        (void)a.Input(ba.front(), now, false);
        ba.pop_front();
      }
    }
  };
  pump();
  EXPECT_EQ(b.Readable(), 128u * a.Mss());  // the receive window, no more
  std::vector<uint8_t> sink(data.size());
  size_t total = 0;
  for (int r = 0; r < 20 && total < data.size(); r++) {
    total += b.Recv(std::span<uint8_t>(sink).subspan(total));
    pump();
  }
  EXPECT_EQ(total, data.size());
}

}  // namespace
}  // namespace veltrane::transport::kcp
