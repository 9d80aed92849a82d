#include "core/component/ipstack/ipstack.h"

#include "core/component/tun/packet.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::ipstack {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

TEST(IPStackOptionTest, NormalizeAndValidate) {
  struct Case {
    std::string mode, cc, wantMode, err;
  };
  const Case cases[] = {
      {"", "", "auto", ""},
      {"GVisor", "BBR", "gvisor", ""},
      {"mips", "reno", "mips", ""},
      {"system", "", "system", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {"auto", "vegas", "auto", "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const auto& c : cases) {
    IPStackOption o{c.mode, c.cc};
    o.normalize();
    EXPECT_EQ(o.Mode, c.wantMode);
    EXPECT_EQ(o.validate().Message(), c.err);
  }
  auto bad = newIPStack("system", "", {}, 1280);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid IP stack mode");
}

uint16_t Sum(std::span<const uint8_t> b, uint32_t acc = 0) { return tun::Checksum(b, acc); }
uint16_t Fold(uint32_t folded) { return uint16_t(~folded); }

// The IPv4 packet back to the stack: addresses swapped, ports swapped,
// body replaced by the caller; header and transport checksums made anew.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& in, std::vector<uint8_t> transport) {
  const size_t total = 20 + transport.size();
  std::vector<uint8_t> p(total);
  std::copy_n(in.begin(), 20, p.begin());
  std::copy(transport.begin(), transport.end(), p.begin() + 20);
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[10] = p[11] = 0;
  const uint16_t hs = Fold(Sum(std::span(p).first(20)));
  p[10] = uint8_t(hs >> 8);
  p[11] = uint8_t(hs);
  // The pseudo-header: addresses, protocol, transport length.
  const uint32_t acc = uint32_t(Sum(std::span(p).subspan(12, 8))) + p[9] + uint32_t(transport.size());
  const size_t cs = p[9] == 6 ? 16 : 6;
  const uint16_t ts = Fold(Sum(std::span(p).subspan(20), acc));
  p[20 + cs] = uint8_t(ts >> 8);
  p[20 + cs + 1] = uint8_t(ts);
  return p;
}

TEST(IPStackTest, UDPAndARefusedTCPThroughPackets) {
  asio::io_context io;
  auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 1280);
  ASSERT_TRUE(st);
  auto s = *st;
  ASSERT_FALSE(s->Start());
  const auto peer = netip::AddrPort{*netip::IPAddr::Parse("10.9.0.1"), 5353};

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = s->ListenUDP(io.get_executor(), std::nullopt);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(co_await (*pc)->WriteTo(hello, net::Address::UDP(peer)));
    std::vector<uint8_t> out(2048);
    auto n = co_await s->Read(out);
    EXPECT_TRUE(n);
    if (!n) co_return;
    out.resize(*n);
    EXPECT_EQ(out.size(), 20u + 8 + 5);
    if (out.size() != 33) co_return;
    EXPECT_EQ(out[9], 17);
    EXPECT_EQ(netip::IPAddr::V4({out[12], out[13], out[14], out[15]}).String(), "10.9.0.2");
    EXPECT_EQ(netip::IPAddr::V4({out[16], out[17], out[18], out[19]}).String(), "10.9.0.1");
    EXPECT_EQ(out[22] << 8 | out[23], 5353);
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), out.begin() + 28));
    // The answer comes back through Write.
    std::vector<uint8_t> udp(out.begin() + 20, out.end());
    std::swap_ranges(udp.begin(), udp.begin() + 2, udp.begin() + 2);
    udp[6] = udp[7] = 0;
    std::copy_n("world", 5, udp.begin() + 8);
    EXPECT_FALSE(s->Write(Answer(out, udp)));
    std::vector<uint8_t> in(64);
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(in.begin(), in.begin() + long(r.n)), "world");
    EXPECT_EQ(r.from.String(), "10.9.0.1:5353");
    (*pc)->Close();

    // A SYN goes out from our address; a reset refuses it.
    std::optional<Result<net::ConnPtr>> dialed;
    asio::co_spawn(
        io,
        [](ipStackPtr s, std::optional<Result<net::ConnPtr>>& dst) -> asio::awaitable<void> {
          const netip::AddrPort to{*netip::IPAddr::Parse("10.9.0.1"), 80};
          dst.emplace(co_await s->DialTCP(Context::Background(), std::nullopt, to));
        }(s, dialed),
        asio::detached);
    std::vector<uint8_t> syn(2048);
    auto m = co_await s->Read(syn);
    EXPECT_TRUE(m);
    if (!m) co_return;
    syn.resize(*m);
    EXPECT_EQ(syn[9], 6);
    EXPECT_EQ(syn[20 + 13] & 0x12, 0x02);  // SYN without ACK
    std::vector<uint8_t> tcp(20, 0);
    std::copy_n(syn.begin() + 22, 2, tcp.begin());      // our source port: their destination
    std::copy_n(syn.begin() + 20, 2, tcp.begin() + 2);  // and back
    uint32_t seq = uint32_t(syn[24]) << 24 | uint32_t(syn[25]) << 16 | uint32_t(syn[26]) << 8 | syn[27];
    seq++;
    tcp[8] = uint8_t(seq >> 24), tcp[9] = uint8_t(seq >> 16), tcp[10] = uint8_t(seq >> 8), tcp[11] = uint8_t(seq);
    tcp[12] = 0x50;
    tcp[13] = 0x14;  // RST, ACK
    EXPECT_FALSE(s->Write(Answer(syn, tcp)));
    asio::steady_timer t(io);
    for (int i = 0; i < 500 && !dialed; i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    EXPECT_FALSE(*dialed);
    if (!*dialed) {
      EXPECT_EQ(dialed->error().Message(), "dial tcp 10.9.0.1:80: connection refused");
    }
  }());
  s->Close();
  std::vector<uint8_t> b(16);
  auto after = RunCo(io, s->Read(b));
  EXPECT_FALSE(after);
}


// A UDP datagram 10.9.0.1:5353 -> 10.9.0.2:7000 carrying seq in four bytes.
std::vector<uint8_t> Datagram(uint32_t seq) {
  std::vector<uint8_t> in(20, 0);  // the header Answer turns around
  in[9] = 17;
  in[12] = 10, in[13] = 9, in[14] = 0, in[15] = 2;
  in[16] = 10, in[17] = 9, in[18] = 0, in[19] = 1;
  std::vector<uint8_t> udp{0x14, 0xe9, 0x1b, 0x58, 0, 12, 0, 0};
  for (int i = 3; i >= 0; i--) udp.push_back(uint8_t(seq >> (8 * i)));
  return Answer(in, udp);
}

// WriteBatch: each batch arrives whole and in order, batches after one
// another too, and one larger than a pass to the lwIP thread (256) loses
// nothing; empty packets in it are skipped. A closed stack refuses a batch
// as it refuses a packet.
TEST(IPStackTest, WriteBatchKeepsWholeBatchesInOrder) {
  asio::io_context io;
  auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 1280);
  ASSERT_TRUE(st);
  auto s = *st;
  ASSERT_FALSE(s->Start());
  struct Case {
    const char* name;
    std::vector<size_t> batches;  // sizes, written one right after another
  };
  // Every case stays within what a UDP socket holds for its reader (1024).
  const Case cases[] = {
      {"one packet", {1}},
      {"a pass of 64", {64}},
      {"larger than a pass", {700}},
      {"batches in a row", {100, 1, 300, 5}},
  };
  const netip::AddrPort local{*netip::IPAddr::Parse("10.9.0.2"), 7000};
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = s->ListenUDP(io.get_executor(), local);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      uint32_t next = 0;
      for (size_t n : c.batches) {
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<std::span<const uint8_t>> batch;
        for (size_t i = 0; i < n; i++) pkts.push_back(Datagram(next++));
        for (const auto& p : pkts) {
          batch.emplace_back(p);
          if (batch.size() % 50 == 0) batch.emplace_back();  // nothing to deliver
        }
        EXPECT_FALSE(s->WriteBatch(batch));
      }
      std::vector<uint8_t> in(64);
      for (uint32_t want = 0; want < next; want++) {
        auto r = co_await (*pc)->ReadFrom(in);
        EXPECT_FALSE(r.ec) << r.ec.message();
        if (r.ec) co_return;
        EXPECT_EQ(r.n, 4u);
        const uint32_t got = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
        EXPECT_EQ(got, want);
        if (got != want) co_return;
      }
    }
    (*pc)->Close();
  }());
  const auto p = Datagram(0);
  std::vector<std::span<const uint8_t>> batch{p, p};
  s->Close();
  const Error single = s->Write(p);
  const Error whole = s->WriteBatch(batch);
  ASSERT_TRUE(single);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.Message(), single.Message());
  EXPECT_TRUE(s->WriteBatch({}));
}

uint32_t Be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
void PutBe32(uint8_t* b, uint32_t v) {
  b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
}

// ReadBatch: what the stack sent comes out in order, as many as wait up to
// the slots given, cut only by the first slot; a reader that finds nothing is
// woken by the next packet, every time (the stack wakes it only on an
// empty queue); Read and ReadBatch share one queue; after Close it fails
// as Read does.
TEST(IPStackTest, ReadBatchTakesWhatWaitsInOrder) {
  asio::io_context io;
  auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 1280);
  ASSERT_TRUE(st);
  auto s = *st;
  ASSERT_FALSE(s->Start());
  EXPECT_GE(s->BatchSize(), 2u);
  const netip::AddrPort peer{*netip::IPAddr::Parse("10.9.0.1"), 5353};
  // The four bytes of the sequence number a datagram the stack sent carries.
  auto seqOf = [](std::span<const uint8_t> p) { return p.size() >= 32 ? Be32(p.data() + 28) : ~0u; };
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = s->ListenUDP(io.get_executor(), std::nullopt);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    uint32_t sent = 0, got = 0;
    auto send = [&](size_t n) -> asio::awaitable<void> {
      for (size_t i = 0; i < n; i++) {
        std::vector<uint8_t> b(4);
        PutBe32(b.data(), sent++);
        const auto to = net::Address::UDP(peer);
        const auto ec = co_await (*pc)->WriteTo(b, to);
        EXPECT_FALSE(ec);
      }
    };
    struct Case {
      const char* name;
      size_t burst, slots, slotSize;
    };
    const Case cases[] = {
        {"one at a time: each read waits on an empty queue", 1, 8, 2048},
        {"a burst into more slots than it holds", 5, 8, 2048},
        {"a burst larger than the slots", 100, 16, 2048},
        {"slots shorter than the packets", 3, 4, 30},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> buf(c.slots * c.slotSize);
      std::vector<std::span<uint8_t>> slots;
      for (size_t i = 0; i < c.slots; i++) slots.emplace_back(buf.data() + i * c.slotSize, c.slotSize);
      std::vector<size_t> sizes(c.slots);
      for (int round = 0; round < 20; round++) {
        co_await send(c.burst);
        // The packets leave through the lwIP thread: read until all came.
        while (got < sent) {
          auto n = co_await s->ReadBatch(slots, sizes);
          EXPECT_TRUE(n) << n.error().Message();
          if (!n) co_return;
          EXPECT_GE(*n, 1u);
          EXPECT_LE(*n, c.slots);
          for (size_t i = 0; i < *n; i++) {
            EXPECT_EQ(sizes[i], std::min<size_t>(32, c.slotSize));
            if (c.slotSize >= 32) {
              EXPECT_EQ(seqOf(std::span<const uint8_t>(slots[i].data(), sizes[i])), got);
            }
            got++;
          }
        }
      }
    }
    // Read takes the first of a burst, ReadBatch the rest.
    co_await send(3);
    std::vector<uint8_t> one(2048);
    auto r = co_await s->Read(one);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(seqOf(std::span<const uint8_t>(one.data(), *r)), got++);
    std::vector<uint8_t> buf(4 * 2048);
    std::vector<std::span<uint8_t>> slots{{buf.data(), 2048}, {buf.data() + 2048, 2048}, {buf.data() + 4096, 2048}};
    std::vector<size_t> sizes(3);
    while (got < sent) {
      auto n = co_await s->ReadBatch(slots, sizes);
      EXPECT_TRUE(n);
      if (!n) co_return;
      for (size_t i = 0; i < *n; i++) EXPECT_EQ(seqOf(std::span<const uint8_t>(slots[i].data(), sizes[i])), got++);
    }
    // A packet longer than a later slot is not cut: it waits to come
    // first in the next batch, whole.
    co_await send(2);
    std::vector<uint8_t> wide(2048), narrow(16);
    std::vector<std::span<uint8_t>> mixed{std::span<uint8_t>(wide), std::span<uint8_t>(narrow)};
    std::vector<size_t> mixedSizes(2);
    while (got < sent) {
      auto n = co_await s->ReadBatch(mixed, mixedSizes);
      EXPECT_TRUE(n);
      if (!n) co_return;
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(mixedSizes[0], 32u);
      EXPECT_EQ(seqOf(std::span<const uint8_t>(wide.data(), mixedSizes[0])), got++);
    }
    (*pc)->Close();
  }());
  s->Close();
  std::vector<uint8_t> b(2048);
  std::vector<std::span<uint8_t>> slots{std::span<uint8_t>(b)};
  std::vector<size_t> sizes(1);
  auto after = RunCo(io, s->ReadBatch(slots, sizes));
  EXPECT_FALSE(after);
}

// A TCP peer made of packets for the stack's send path: it answers the
// SYN, takes in-order data and acknowledges each segment at once (no
// window scaling: a 64 KiB window), answers the FIN, and once it holds
// shutAt bytes stops moving its window's right edge until the test opens
// it again, as a reader that stopped reading would: the window fills and
// shuts, and what lwIP sends beyond it is refused.
class PacketPeer {
 public:
  enum : uint8_t { kFin = 1, kSyn = 2, kRst = 4, kAck = 16 };
  explicit PacketPeer(ipStackPtr s, size_t shutAt) : s_(std::move(s)), shutAt_(shutAt) {}

  std::string got;
  bool shut = false, fin = false, reset = false;
  size_t refused = 0;  // segments (or their ends) beyond the window

  asio::awaitable<void> Run() {
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto n = co_await s_->Read(b);
      if (!n) co_return;
      std::vector<uint8_t> p(b.begin(), b.begin() + long(*n));
      if (p.size() < 40 || p[9] != 6) continue;
      const size_t ihl = (p[0] & 15) * 4u;
      const uint8_t* t = p.data() + ihl;
      const size_t len = (size_t(p[2]) << 8 | p[3]) - ihl - (t[12] >> 4) * 4u;
      const uint8_t* data = t + (t[12] >> 4) * 4u;
      const uint8_t flags = t[13];
      const uint32_t seq = Be32(t + 4);
      last_ = p;
      if (flags & kRst) {
        reset = true;
        co_return;
      }
      if (flags & kSyn) {
        rcvNxt_ = edge_ = seq + 1;
        Send(kSyn | kAck, {2, 4, 0x23, 0x00});  // MSS 8960
        sndNxt_++;
        continue;
      }
      if (len > 0) {
        const size_t room = edge_ - rcvNxt_;
        if (seq != rcvNxt_ || room == 0) {
          refused++;
        } else {
          const size_t take = std::min(len, room);
          got.append(reinterpret_cast<const char*>(data), take);
          rcvNxt_ += uint32_t(take);
          if (take < len) refused++;
          if (got.size() >= shutAt_) shut = true;
        }
      }
      if ((flags & kFin) && seq + len == rcvNxt_) {
        rcvNxt_++;
        fin = true;
      }
      if (len > 0 || (flags & kFin)) Send(kAck);
      if (fin) co_return;
    }
  }

  // The reader takes its bytes: the window opens again.
  void Open() {
    shut = false;
    shutAt_ = SIZE_MAX;
    Send(kAck);
  }

 private:
  void Send(uint8_t flags, std::vector<uint8_t> options = {}) {
    std::vector<uint8_t> tcp(20 + options.size(), 0);
    const size_t ihl = (last_[0] & 15) * 4u;
    std::copy_n(last_.begin() + long(ihl) + 2, 2, tcp.begin());  // their port, back
    std::copy_n(last_.begin() + long(ihl), 2, tcp.begin() + 2);
    PutBe32(tcp.data() + 4, sndNxt_);
    PutBe32(tcp.data() + 8, rcvNxt_);
    tcp[12] = uint8_t((tcp.size() / 4) << 4);
    tcp[13] = flags;
    if (!shut) edge_ = rcvNxt_ + 65535;
    const uint16_t window = uint16_t(edge_ - rcvNxt_);
    tcp[14] = uint8_t(window >> 8), tcp[15] = uint8_t(window);
    std::copy(options.begin(), options.end(), tcp.begin() + 20);
    EXPECT_FALSE(s_->Write(Answer(last_, tcp)));
  }

  ipStackPtr s_;
  size_t shutAt_;
  std::vector<uint8_t> last_;
  uint32_t rcvNxt_ = 0, edge_ = 0, sndNxt_ = 7000;
};

// The writer of the test below: the big write, then (unless the test
// closes during it) the short one and the close.
struct Writer {
  std::string big, tail;
  bool closeAfterBig = false;
  bool bigDone = false, tailDone = false;
};
asio::awaitable<void> WriteAll(net::ConnPtr conn, Writer& w) {
  const std::span<const uint8_t> big(reinterpret_cast<const uint8_t*>(w.big.data()), w.big.size());
  auto r = co_await conn->Write(big);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.n, w.big.size());
  w.bigDone = true;
  if (w.closeAfterBig) co_return;
  const std::span<const uint8_t> tail(reinterpret_cast<const uint8_t*>(w.tail.data()), w.tail.size());
  r = co_await conn->Write(tail);
  EXPECT_FALSE(r.ec) << r.ec.message();
  w.tailDone = true;
  conn->CloseWrite();
}

// Waits (10 ms a look, 20 s at most) until cond holds; whether it does.
template <typename F>
asio::awaitable<bool> Until(F cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !cond(); i++) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return cond();
}

// What a writer hands a connection arrives whole and in order, then its
// FIN, however far ahead of the reader it writes: a megabyte (more than
// lwIP is let hold unsent) to a reader that stops after 64 KiB, then a
// short write, then the close; or the close while the megabyte still
// waits. The big write is held back while the reader stalls (the stack
// keeps no megabytes for a stalled peer) and ends once it reads again.
TEST(IPStackTest, WritesAheadOfASlowReaderArriveWholeThenTheFin) {
  struct Case {
    const char* name;
    bool closeWhileWaiting;  // CloseWrite while the big write is pending
  };
  for (const Case c : {Case{"short write after the big one", false}, Case{"close behind the waiting bytes", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 9000);
    ASSERT_TRUE(st);
    auto s = *st;
    ASSERT_FALSE(s->Start());
    PacketPeer peer(s, 64 * 1024);
    Writer w;
    w.big.resize(1 << 20);
    for (size_t i = 0; i < w.big.size(); i++) w.big[i] = char(i * 7 + i / 4093);
    w.tail = "and the tail";
    w.closeAfterBig = c.closeWhileWaiting;
    net::ConnPtr conn;

    RunCo(io, [](asio::io_context& io, ipStackPtr s, PacketPeer& peer, Writer& w, net::ConnPtr& conn,
                 bool closeWhileWaiting) -> asio::awaitable<void> {
      asio::co_spawn(io, peer.Run(), asio::detached);
      const auto ctx = Context::Background();
      const netip::AddrPort to{*netip::IPAddr::Parse("10.9.0.1"), 80};
      auto dialed = co_await s->DialTCP(ctx, std::nullopt, to);
      EXPECT_TRUE(dialed);
      if (!dialed) co_return;
      conn = *dialed;
      asio::co_spawn(io, WriteAll(conn, w), asio::detached);
      auto shut = [&] { return peer.shut; };
      EXPECT_TRUE(co_await Until(shut));
      // lwIP fills what it may while the window stays shut.
      auto refused = [&] { return peer.refused > 0; };
      EXPECT_TRUE(co_await Until(refused)) << "lwIP sends into a shut window (its probe)";
      EXPECT_FALSE(w.bigDone) << "a megabyte went into lwIP for a reader that stalled";
      if (closeWhileWaiting) conn->CloseWrite();
      peer.Open();
      auto ended = [&] { return peer.fin || peer.reset; };
      EXPECT_TRUE(co_await Until(ended)) << peer.got.size() << " bytes arrived";
      // The writer learns that its bytes were taken through a wake-up of
      // its own, which may come after the peer saw the FIN.
      auto written = [&] { return w.bigDone; };
      EXPECT_TRUE(co_await Until(written));
    }(io, s, peer, w, conn, c.closeWhileWaiting));
    EXPECT_FALSE(peer.reset);
    EXPECT_TRUE(peer.fin);
    EXPECT_TRUE(w.bigDone);
    EXPECT_EQ(w.tailDone, !c.closeWhileWaiting);
    const std::string want = c.closeWhileWaiting ? w.big : w.big + w.tail;
    EXPECT_EQ(peer.got.size(), want.size());
    EXPECT_TRUE(peer.got == want) << "the bytes that arrived differ from those written";
    if (conn) conn->Close();
    s->Close();
  }
}

}  // namespace
}  // namespace veltrane::ipstack
