#include "core/transport/mkcp/session.h"

#include <gtest/gtest.h>

namespace veltrane::transport::mkcp {
namespace {

// Keeps what a flush sends.
struct Recorder final : Session::Emitter {
  std::vector<Segment> out;
  void Control(const Segment& s) override { out.push_back(s); }
  void Data(const DataSegment& d) override { out.push_back(d); }
  size_t Count(uint8_t cmd) const {
    size_t n = 0;
    for (const auto& s : out) n += CommandOf(s) == cmd;
    return n;
  }
};

std::vector<Segment> FlushAt(Session& s, uint32_t now, bool* terminate = nullptr) {
  Recorder r;
  bool t = s.Flush(now, r);
  if (terminate) *terminate = t;
  return r.out;
}

DataSegment Data(uint32_t number, std::string payload, uint16_t conv = 1) {
  DataSegment d;
  d.conv = conv;
  d.number = number;
  d.timestamp = 10;
  d.payload.assign(payload.begin(), payload.end());
  return d;
}

std::string ReadAll(Session& s) {
  std::string out(1 << 16, '\0');
  size_t n = s.ReadInto({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  out.resize(n);
  return out;
}

void Input(Session& s, Segment seg, uint32_t now) {
  std::vector<Segment> v{std::move(seg)};
  s.Input(v, now);
}

TEST(MkcpSessionTest, SizesFromTheSettings) {
  Config cfg;
  EXPECT_EQ(Session(cfg, 1, 6).Mss(), 1326u);
  EXPECT_EQ(Session(cfg, 1, 16).Mss(), 1316u);
  Config small;
  small.MTU = 500;
  EXPECT_EQ(Session(small, 1, 6).Mss(), 576u);
  Session s(cfg, 1, 6);
  EXPECT_EQ(s.SendingInFlightSize(), 194u);
  EXPECT_EQ(s.ReceivingWindow(), 776u);
  EXPECT_EQ(s.ControlWindow(), 194u);
}

TEST(MkcpSessionTest, WritesBecomeNumberedSegments) {
  Session s(Config{}, 1, 6);
  std::vector<uint8_t> big(3 * s.Mss() + 1, 'a');
  for (size_t at = 0; at < big.size(); at += s.Mss())
    ASSERT_EQ(s.Queue(std::span<const uint8_t>(big).subspan(at, std::min(s.Mss(), big.size() - at))),
              Session::QueueResult::kQueued);
  ASSERT_EQ(s.SendWindowSize(), 4u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(s.SendWindow()[i].number, i);
  EXPECT_EQ(s.SendWindow()[3].payload.size(), 1u);
  auto sent = FlushAt(s, 1);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<DataSegment>(sent[0]).timestamp, 1u);

  // The write limit: one segment past it, then the writer waits.
  Config c;
  c.WriteBuffer = 1350 * 2;
  Session w(c, 1, 6);
  const uint8_t b[1] = {1};
  EXPECT_EQ(w.Queue(b), Session::QueueResult::kQueued);
  EXPECT_EQ(w.Queue(b), Session::QueueResult::kQueued);
  EXPECT_EQ(w.Queue(b), Session::QueueResult::kQueued);
  EXPECT_EQ(w.Queue(b), Session::QueueResult::kFull);
  w.Close(2);
  EXPECT_EQ(w.Queue(b), Session::QueueResult::kClosed);
  EXPECT_TRUE(w.Close(3).alreadyClosed);
}

TEST(MkcpSessionTest, ReassemblyAcknowledgementsAndWindow) {
  Session s(Config{}, 1, 6);
  Input(s, Data(1, "b"), 5);
  Input(s, Data(2, "c"), 5);
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.CachedSegments(), 2u);
  Input(s, Data(0, "a"), 6);
  EXPECT_EQ(s.RecvNext(), 3u);
  EXPECT_EQ(ReadAll(s), "abc");

  // A duplicate inside the window is acknowledged again and kept once.
  const size_t acks = s.AckList().size();
  Input(s, Data(5, "f"), 7);
  Input(s, Data(5, "f"), 7);
  EXPECT_EQ(s.AckList().size(), acks + 2);
  EXPECT_EQ(s.CachedSegments(), 1u);
  // Below the next expected number, or at the window's end: dropped, not
  // acknowledged.
  Input(s, Data(1u, "x"), 8);
  Input(s, Data(3 + s.ReceivingWindow(), "y"), 8);
  EXPECT_EQ(s.AckList().size(), acks + 2);
  Input(s, Data(3 + s.ReceivingWindow() - 1, "z"), 8);
  EXPECT_EQ(s.AckList().size(), acks + 3);
  Input(s, Data(4, "e"), 8);
  Input(s, Data(3, "d"), 8);
  EXPECT_EQ(ReadAll(s), "def");

  // Another conversation's segment ends the packet.
  std::vector<Segment> mixed{Data(6, "g", 9), Data(6, "g")};
  s.Input(mixed, 9);
  EXPECT_EQ(s.RecvNext(), 6u);

  // The flush acknowledges every number, with the window it offers.
  auto out = FlushAt(s, 10);
  ASSERT_FALSE(out.empty());
  const auto& ack = std::get<AckSegment>(out[0]);
  EXPECT_EQ(ack.receivingNext, 6u);
  EXPECT_EQ(ack.receivingWindow, 6 + s.ReceivingWindow());
  EXPECT_EQ(ack.numbers.size(), acks + 5);
  // The peer's sendingNext clears them.
  DataSegment next = Data(6, "g");
  next.sendingNext = 1000;
  Input(s, next, 11);
  EXPECT_EQ(s.AckList().size(), 1u);
}

TEST(MkcpSessionTest, AcknowledgementsAndTheRoundTrip) {
  Session s(Config{}, 1, 6);
  const uint8_t b[4] = {1, 2, 3, 4};
  for (int i = 0; i < 3; i++) s.Queue(b);
  FlushAt(s, 100);
  AckSegment a;
  a.conv = 1;
  a.timestamp = 100;
  a.numbers = {0};
  Input(s, a, 160);
  EXPECT_EQ(s.SendWindowSize(), 2u);
  EXPECT_EQ(s.Rto(), 100u);
  EXPECT_EQ(s.Srtt(), 0u);
  a.numbers = {0, 1};
  Input(s, a, 160);
  EXPECT_EQ(s.SendWindowSize(), 1u);
  EXPECT_EQ(s.Srtt(), 60u);
  EXPECT_EQ(s.Rto(), (60u + 4 * 30) * 5 / 4);
  // An acknowledgement of the rest through receivingNext, then a ping for
  // the moved front.
  AckSegment upTo;
  upTo.conv = 1;
  upTo.receivingNext = 3;
  Input(s, upTo, 170);
  EXPECT_EQ(s.SendWindowSize(), 0u);
  auto out = FlushAt(s, 171);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(CommandOf(out[0]), kCmdPing);
}

TEST(MkcpSessionTest, RetransmissionAndLoss) {
  for (bool congestion : {false, true}) {
    SCOPED_TRACE(congestion);
    Config cfg;
    cfg.Congestion = congestion;
    Session s(cfg, 1, 6);
    const uint8_t b[1] = {0};
    for (int i = 0; i < 10; i++) s.Queue(b);
    EXPECT_EQ(FlushAt(s, 0).size(), 10u);
    // Nothing is due before the retransmission time-out.
    EXPECT_EQ(FlushAt(s, 50).size(), 0u);
    // Two of the ten acknowledged one by one, the rest lost: 8 resent, a
    // loss of 8 × 100 / 8 percent.
    AckSegment a;
    a.conv = 1;
    a.timestamp = 0;
    a.numbers = {8, 9};
    Input(s, a, 60);
    const uint32_t before = s.ControlWindow();
    auto out = FlushAt(s, 60 + s.Rto());
    size_t data = 0;
    for (const auto& seg : out) data += CommandOf(seg) == kCmdData;
    EXPECT_EQ(data, 8u);
    if (congestion) EXPECT_EQ(s.ControlWindow(), before * 3 / 4);
    else EXPECT_EQ(s.ControlWindow(), before);
  }
  // Never below 16.
  Config cfg;
  cfg.Congestion = true;
  cfg.UplinkCapacity = 1;
  cfg.MTU = 10000;  // 8 in flight: the window starts at 8
  Session s(cfg, 1, 6);
  const uint8_t b[1] = {0};
  s.Queue(b);
  FlushAt(s, 0);
  FlushAt(s, 1000);
  EXPECT_EQ(s.ControlWindow(), 16u);
}

TEST(MkcpSessionTest, AnUnansweredPeerIsGivenUp) {
  Session s(Config{}, 1, 6);
  const uint8_t b[1] = {0};
  s.Queue(b);
  bool term = false;
  uint32_t now = 0;
  size_t pings = 0;
  for (; now < 30000; now += 50) {
    auto out = FlushAt(s, now, &term);
    for (const auto& seg : out) pings += CommandOf(seg) == kCmdPing;
  }
  EXPECT_EQ(pings, 9u);  // at 3, 6, ... 27 s
  EXPECT_EQ(s.state(), State::kOpen);
  FlushAt(s, 30000);
  EXPECT_EQ(s.state(), State::kClosing);
  // The unanswered segment holds the close for 15 s.
  FlushAt(s, 45000);
  EXPECT_EQ(s.state(), State::kClosing);
  auto out = FlushAt(s, 45001);
  EXPECT_EQ(s.state(), State::kTerminating);
  out = FlushAt(s, 45050);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(CommandOf(out[0]), kCmdTerminate);
  FlushAt(s, 53001, &term);
  EXPECT_FALSE(term);
  FlushAt(s, 53002, &term);
  EXPECT_TRUE(term);
  EXPECT_EQ(s.state(), State::kTerminated);
  EXPECT_TRUE(FlushAt(s, 53100).empty());
}

// Two sessions joined by hand: the close handshake runs to its end on both.
TEST(MkcpSessionTest, CloseHandshake) {
  Session a(Config{}, 3, 6), b(Config{}, 3, 6);
  uint32_t now = 0;
  bool ta = false, tb = false;
  auto pump = [&] {
    Recorder ra, rb;
    ta = a.Flush(now, ra) || ta;
    tb = b.Flush(now, rb) || tb;
    if (!ra.out.empty() && b.Input(ra.out, now).terminate) tb = true;
    if (!rb.out.empty() && a.Input(rb.out, now).terminate) ta = true;
    now += 50;
  };
  const std::string msg = "last words";
  a.Queue({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  a.Close(now);
  for (int i = 0; i < 400 && !(ta && tb); i++) pump();
  EXPECT_TRUE(ta);
  EXPECT_TRUE(tb);
  EXPECT_EQ(ReadAll(b), msg);
  // The peer waits 4 s before its own terminate commands, then 8 s.
  EXPECT_LT(now, 13000u);
}

TEST(MkcpSessionTest, DataBeforeACloseIsStillRead) {
  Session s(Config{}, 1, 6);
  Input(s, Data(0, "kept"), 1);
  s.Close(2);
  EXPECT_FALSE(s.ReadEnded());
  EXPECT_EQ(ReadAll(s), "kept");
  EXPECT_TRUE(s.ReadEnded());
}

TEST(MkcpSessionTest, AReaderThatDoesNotReadStallsTheWindow) {
  Config cfg;
  cfg.DownlinkCapacity = 1;
  cfg.MTU = 8000;  // a window of 8 segments
  Session s(cfg, 1, 6);
  ASSERT_EQ(s.ReceivingWindow(), 8u);
  const std::string chunk(s.Mss(), 'q');
  for (uint32_t n = 0; n < 30; n++) Input(s, Data(n, chunk), 1);
  // Delivery stopped at window × mss; the rest of the window waits.
  EXPECT_EQ(s.Buffered(), 8 * s.Mss());
  EXPECT_EQ(s.RecvNext(), 8u);
  EXPECT_EQ(s.CachedSegments(), 8u);
  // Reading moves what waited.
  std::vector<uint8_t> b(3 * s.Mss());
  EXPECT_EQ(s.ReadInto(b), b.size());
  EXPECT_EQ(s.RecvNext(), 11u);
}

TEST(MkcpSessionTest, PeerTerminationAndPeerRto) {
  Session s(Config{}, 1, 6);
  CmdOnlySegment c;
  c.conv = 1;
  c.cmd = kCmdPing;
  c.peerRTO = 900;
  Input(s, c, 3500);
  EXPECT_EQ(s.Rto(), 900u);
  c.option = kOptionClose;
  Input(s, c, 3600);
  EXPECT_EQ(s.state(), State::kPeerClosed);
  c.cmd = kCmdTerminate;
  Input(s, c, 3700);
  EXPECT_EQ(s.state(), State::kPeerTerminating);
  FlushAt(s, 7700);
  EXPECT_EQ(s.state(), State::kPeerTerminating);
  FlushAt(s, 7701);
  EXPECT_EQ(s.state(), State::kTerminating);
  EXPECT_TRUE(s.ReadEnded());
}

// When the flush task may sleep past one TTI: with nothing queued, in
// flight or to acknowledge and the conversation open, until the next ping
// or the idle rule, whichever comes first.
TEST(MkcpSessionTest, IdleUntilTheNextPingOrTheIdleRule) {
  Session s(Config{}, 1, 6);
  EXPECT_EQ(s.IdleFor(0), 3000u);
  EXPECT_EQ(s.IdleFor(2999), 1u);
  EXPECT_EQ(s.IdleFor(3000), 1u);  // due now: at once
  FlushAt(s, 28000);               // a ping; the idle rule is 2 s away
  EXPECT_EQ(s.IdleFor(28000), 2000u);

  // Something to acknowledge: every tick, until the peer's sendingNext
  // passes it.
  Input(s, Data(0, "x"), 28100);
  EXPECT_EQ(s.IdleFor(28100), 0u);
  FlushAt(s, 28100);
  EXPECT_EQ(s.IdleFor(28100), 0u);
  CmdOnlySegment ping;
  ping.conv = 1;
  ping.cmd = kCmdPing;
  ping.sendingNext = 1;
  Input(s, ping, 28200);
  EXPECT_EQ(s.IdleFor(28200), 2800u);

  // Queued data, then its acknowledgement: every tick until the ping that
  // reports the moved firstUnacked has gone.
  const uint8_t b[1] = {1};
  ASSERT_EQ(s.Queue(b), Session::QueueResult::kQueued);
  EXPECT_EQ(s.IdleFor(28200), 0u);
  FlushAt(s, 28200);
  EXPECT_EQ(s.IdleFor(28250), 0u);
  AckSegment a;
  a.conv = 1;
  a.receivingNext = 1;
  a.receivingWindow = 1 + 776;
  Input(s, a, 28300);
  EXPECT_EQ(s.IdleFor(28300), 0u);
  auto sent = FlushAt(s, 28300);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(CommandOf(sent[0]), kCmdPing);
  EXPECT_EQ(s.IdleFor(28300), 3000u);

  // The peer closed: only pings are due. Closing here: every tick.
  Session p(Config{}, 1, 6);
  ping.option = kOptionClose;
  Input(p, ping, 100);
  ASSERT_EQ(p.state(), State::kPeerClosed);
  EXPECT_EQ(p.IdleFor(40000), 1u);
  FlushAt(p, 40000);
  EXPECT_EQ(p.IdleFor(40000), 3000u);
  p.Close(40000);
  EXPECT_EQ(p.IdleFor(40000), 0u);
}

}  // namespace
}  // namespace veltrane::transport::mkcp
