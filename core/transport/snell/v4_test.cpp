#include "core/transport/snell/v4.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/snell/test_util.h"

#include <gtest/gtest.h>

#include <bit>

namespace veltrane::transport::snell {
namespace {

using testing::RunCo;
using testing::ScriptedConn;
using namespace testutil;
using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  SteadyClock Fn() {
    return [this] { return t; };
  }
};

TEST(SnellV4FixtureTest, WriterMatchesAndReaderParses) {
  asio::io_context io;
  int n = 0;
  for (const auto& r : Vectors()) {
    if (Str(r.Get("kind")) != "v4") continue;
    SCOPED_TRACE(n++);
    const auto& psk = r.Get("psk");
    FixedRandom rnd(Num(r.Get("seed")));
    FakeClock clock;
    const auto start = clock.t;
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto c = std::make_shared<V4Conn>(out, psk, StreamOptions{.random = &rnd, .now = clock.Fn()});
    std::string payloads;
    size_t markers = 0, packets = 0;
    for (size_t i = 0; i < r.Count("w"); i++) {
      const auto& w = r.Get("w", i);
      clock.t = start + std::chrono::seconds(Num(w));
      const bool packet = w[4] == 1;
      std::string b(w.begin() + 5, w.end());
      payloads += b;
      markers += !packet && b.empty();
      packets += packet;
      auto res = RunCo(io, [](std::shared_ptr<V4Conn> c, std::string b, bool packet) -> asio::awaitable<net::IoResult> {
        if (packet) co_return co_await c->WritePacketFrame(Span(b));
        co_return co_await c->Write(Span(b));
      }(c, b, packet));
      EXPECT_FALSE(res.ec) << res.ec.message();
      EXPECT_EQ(res.n, b.size());
    }
    ASSERT_TRUE(c->Writer());
    EXPECT_EQ(c->Writer()->InitialPadding(), Num(r.Get("initial")));
    const std::string wire = Str(r.Get("wire"));
    EXPECT_EQ(out->Written() == wire, true) << "our frames differ from the fixture's";

    // The reader, fed in uneven pieces, gives every payload and the markers.
    auto in = ScriptedConn::Make(io.get_executor(), wire, {.chunks = {5, 11, 23, 1, 700, 3}});
    auto rd = std::make_shared<V4Conn>(in, psk, StreamOptions{});
    auto got = RunCo(io, [](std::shared_ptr<V4Conn> c) -> asio::awaitable<std::pair<std::string, size_t>> {
      std::string all;
      size_t zero = 0;
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto rr = co_await c->Read(b);
        all.append(b.begin(), b.begin() + long(rr.n));
        if (rr.ec == ErrChunkLengthZero) {
          zero++;
          continue;
        }
        if (rr.ec) {
          EXPECT_TRUE(IsEOFCode(rr.ec)) << rr.ec.message();
          break;
        }
      }
      co_return std::make_pair(all, zero);
    }(rd));
    EXPECT_EQ(got.first == payloads, true);
    EXPECT_EQ(got.second, markers);
    (void)packets;
  }
  EXPECT_EQ(n, 3);
}

// Frame lengths on the wire, read off the plaintext headers.
std::vector<size_t> WriteSizes(asio::io_context& io, uint16_t initial, std::string data) {
  auto out = ScriptedConn::Make(io.get_executor(), "");
  std::array<uint8_t, kSaltSize> salt{};
  const std::string psk = "k";
  auto aead = V4AEAD(Span(psk), salt);
  FixedRandom rnd(1);
  FakeClock clock;
  auto w = std::make_shared<V4Writer>(out, std::move(*aead), salt, initial, rnd, clock.Fn());
  RunCo(io, [](std::shared_ptr<V4Writer> w, std::string d) -> asio::awaitable<void> {
    auto r = co_await w->Write(Span(d));
    EXPECT_FALSE(r.ec);
  }(w, data));
  // Parse the frames back: decrypting the headers needs the reader.
  auto in = ScriptedConn::Make(io.get_executor(), out->Written().substr(kSaltSize));
  V4Reader rd(in, V4AEAD(Span(psk), salt).value());
  std::vector<size_t> sizes;
  for (;;) {
    std::vector<uint8_t> f;
    auto ec = RunCo(io, rd.ReadFrame(f));
    if (ec) break;
    sizes.push_back(f.size());
  }
  sizes.push_back(out->Written().size());
  return sizes;
}

TEST(SnellV4Test, FirstFrameAndGrowth) {
  asio::io_context io;
  // 2,000 bytes with P = 300: 1105 bytes (1,460 on the wire with salt and
  // padding), then the other 895 under a limit of 2526.
  auto s = WriteSizes(io, 300, std::string(2000, 'x'));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], 1105u);
  EXPECT_EQ(s[1], 895u);
  EXPECT_EQ(s[2], 1460u + 23 + 895 + 16);
  auto big = WriteSizes(io, 511, std::string(40000, 'y'));
  std::vector<size_t> want = {894, 2315, 3736, 5157, 6578, 7999, 9420, 3901};
  want.push_back(1460 + (23 + 16) * 7 + 40000 - 894);
  EXPECT_EQ(big, want);
}

TEST(SnellV4Test, ScheduleAndIdleGap) {
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  std::array<uint8_t, kSaltSize> salt{};
  FixedRandom rnd(1);
  FakeClock clock;
  V4Writer w(out, V4AEAD(Span(std::string("k")), salt).value(), salt, 256, rnd, clock.Fn());
  std::vector<uint16_t> got;
  for (int i = 0; i < 14; i++) {
    clock.t += 29s;
    got.push_back(w.NextPayloadLimit());
  }
  clock.t += 31s;
  got.push_back(w.NextPayloadLimit());
  got.push_back(w.NextPayloadLimit());
  const std::vector<uint16_t> want = {1149, 2570, 3991, 5412, 6833, 8254, 9675, 11096, 12517, 13938, 15359, 16383,
                                      16383, 16383, 1421, 2842};
  EXPECT_EQ(got, want);
}

TEST(SnellV4Test, EmptyWriteAndPacketFrames) {
  asio::io_context io;
  const std::string psk = "k";
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto c = std::make_shared<V4Conn>(out, Span(psk), StreamOptions{});
  std::span<const uint8_t> none;
  auto r = RunCo(io, c->Write(none));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(out->Written().size(), 16u + 23);  // salt and a bare header
  auto rd = std::make_shared<V4Conn>(ScriptedConn::Make(io.get_executor(), out->Written()), Span(psk), StreamOptions{});
  std::vector<uint8_t> b(10);
  EXPECT_EQ(RunCo(io, rd->Read(b)).ec, ErrChunkLengthZero);

  std::vector<uint8_t> max(16383, 7), over(16384, 7);
  const size_t before = out->Written().size();
  auto big = RunCo(io, c->WritePacketFrame(over));
  EXPECT_EQ(big.ec.message(), "snell v4 frame too large");
  EXPECT_EQ(out->Written().size(), before);
  auto ok = RunCo(io, c->WritePacketFrame(max));
  EXPECT_FALSE(ok.ec);
  EXPECT_EQ(ok.n, 16383u);
  EXPECT_EQ(out->Written().size(), before + 23 + 16383 + 16);  // one frame, no padding after the first
}

// Counts the reads that reach the stream below.
class CountingConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    reads++;
    return conn_->Read(b);
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    writes++;
    return conn_->Write(b);
  }
  int reads = 0, writes = 0;
};

// The reader cuts frames out of what it read ahead: every frame arrives
// whole however the bytes are split, a frame larger than the read-ahead
// grows the buffer, and the request after an end marker keeps its bytes.
TEST(SnellV4Test, ReadAheadKeepsFramesWhole) {
  asio::io_context io;
  const std::string psk = "k";
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto w = std::make_shared<V4Conn>(out, Span(psk), StreamOptions{});
  const std::vector<size_t> first = {1, 64, 9000, 16383, 3}, second = {20000, 5};
  std::string want1, want2;
  RunCo(io, [](std::shared_ptr<V4Conn> w, std::vector<size_t> a, std::vector<size_t> b, std::string& s1,
               std::string& s2) -> asio::awaitable<void> {
    uint8_t fill = 0;
    const std::pair<std::vector<size_t>*, std::string*> parts[] = {{&a, &s1}, {&b, &s2}};
    for (auto [part, want] : parts) {
      std::string& s = *want;
      for (size_t n : *part) {
        std::string d(n, char(++fill));
        s += d;
        EXPECT_FALSE((co_await w->Write(Span(d))).ec);
      }
      std::span<const uint8_t> none;
      EXPECT_FALSE((co_await w->Write(none)).ec);  // the end marker
    }
  }(w, first, second, want1, want2));
  const std::string wire = out->Written();
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"all at once", {}},
      {"one byte a read", std::vector<size_t>(wire.size(), 1)},
      {"cut inside salt, header and payload", {7, 30, 8190, 9001, 4, 16400}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = std::make_shared<V4Conn>(ScriptedConn::Make(io.get_executor(), wire, {.chunks = tc.chunks}), Span(psk),
                                      StreamOptions{});
    auto readAll = [](std::shared_ptr<V4Conn> r) -> asio::awaitable<std::string> {
      std::string got;
      std::vector<uint8_t> b(700);
      for (;;) {
        auto n = co_await r->Read(b);
        got.append(b.begin(), b.begin() + long(n.n));
        if (n.ec) {
          EXPECT_EQ(n.ec, ErrChunkLengthZero);
          break;
        }
      }
      co_return got;
    };
    EXPECT_EQ(RunCo(io, readAll(r)), want1);
    EXPECT_EQ(RunCo(io, readAll(r)), want2);
    std::vector<uint8_t> b(10);
    EXPECT_TRUE(IsEOFCode(RunCo(io, r->Read(b)).ec));
  }
}

// A reply and the data behind it, sent together, take one read: the salt,
// two frames and the end marker.
TEST(SnellV4Test, SmallFramesShareOneRead) {
  asio::io_context io;
  const std::string psk = "k";
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto w = std::make_shared<V4Conn>(out, Span(psk), StreamOptions{});
  RunCo(io, [](std::shared_ptr<V4Conn> w) -> asio::awaitable<void> {
    const uint8_t reply = 0;
    std::vector<uint8_t> data(64, 1);
    std::span<const uint8_t> none;
    (void)co_await w->Write({&reply, 1});
    (void)co_await w->Write(data);
    (void)co_await w->Write(none);
  }(w));
  auto counted = std::make_shared<CountingConn>(ScriptedConn::Make(io.get_executor(), out->Written()));
  auto r = std::make_shared<V4Conn>(counted, Span(psk), StreamOptions{});
  std::vector<uint8_t> b(100);
  EXPECT_EQ(RunCo(io, r->Read(b)).n, 1u);
  EXPECT_EQ(RunCo(io, r->Read(b)).n, 64u);
  EXPECT_EQ(RunCo(io, r->Read(b)).ec, ErrChunkLengthZero);
  EXPECT_EQ(counted->reads, 1);
}

// A held write leaves with the next write, in one write below, or before
// a read; the frames read back in order either way.
TEST(SnellV4Test, HeldWriteLeavesWithTheNextOrBeforeARead) {
  asio::io_context io;
  const std::string psk = "k";
  for (bool byRead : {false, true}) {
    SCOPED_TRACE(byRead ? "flushed by a read" : "sent with the next write");
    auto out = ScriptedConn::Make(io.get_executor(), "", {.end = {}});
    auto counted = std::make_shared<CountingConn>(out);
    auto w = std::make_shared<V4Conn>(counted, Span(psk), StreamOptions{});
    w->HoldNextWrite();
    const std::string head = "header", data(3000, 'd');
    auto r = RunCo(io, w->Write(Span(head)));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, head.size());
    EXPECT_EQ(counted->writes, 0);
    if (byRead) {
      // The read finds no input and times out; the header left before it.
      w->SetReadDeadline(net::Clock::now());
      std::vector<uint8_t> b(10);
      EXPECT_TRUE(RunCo(io, w->Read(b)).ec);
      EXPECT_EQ(counted->writes, 1);
    }
    EXPECT_FALSE(RunCo(io, w->Write(Span(data))).ec);
    EXPECT_EQ(counted->writes, byRead ? 2 : 1);
    EXPECT_FALSE(RunCo(io, w->Write(Span(head))).ec);  // later writes are not held
    EXPECT_EQ(counted->writes, byRead ? 3 : 2);
    auto rd = std::make_shared<V4Conn>(ScriptedConn::Make(io.get_executor(), out->Written()), Span(psk), StreamOptions{});
    std::string got;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = RunCo(io, rd->Read(b));
      got.append(b.begin(), b.begin() + long(n.n));
      if (n.ec) break;
    }
    EXPECT_EQ(got, head + data + head);
  }
}

// Frames made by hand: what the reader accepts and refuses.
std::string Frame(crypto::SessionAead& a, uint8_t* nonce, std::array<uint8_t, 7> hdr, std::string payload,
                  std::string padding = {}) {
  std::string out(23, '\0');
  a.Seal(nonce, hdr, reinterpret_cast<uint8_t*>(out.data()));
  shadowsocks::shadowaead::Increment(nonce, 12);
  if (!payload.empty()) {
    std::string sealed(payload.size() + 16, '\0');
    a.Seal(nonce, Span(payload), reinterpret_cast<uint8_t*>(sealed.data()));
    shadowsocks::shadowaead::Increment(nonce, 12);
    std::span<uint8_t> ps(reinterpret_cast<uint8_t*>(padding.data()), padding.size());
    V4Interleave(ps, {reinterpret_cast<uint8_t*>(sealed.data()), sealed.size()});
    out += padding + sealed;
  }
  return out;
}

TEST(SnellV4Test, ReaderHeaders) {
  asio::io_context io;
  const std::string psk = "k";
  std::array<uint8_t, kSaltSize> salt{};
  struct Case {
    std::array<uint8_t, 7> hdr;
    std::string payload, padding;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{4, 1, 1, 0, 0, 0, 5}, "hello", "", ""},  // bytes 1 and 2 are not read
      {{4, 0, 0, 0, 3, 0, 5}, "hello", "pad", ""},
      {{5, 0, 0, 0, 0, 0, 5}, "hello", "", "snell v4 invalid frame header"},
      {{4, 0, 0, 0, 1, 0, 0}, "", "", "snell v4 zero chunk with padding"},
      {{4, 0, 0, 0, 0, 0x40, 0}, "", "", "snell v4 frame too large"},
      {{4, 0, 0, 0x40, 0, 0, 1}, "", "", "snell v4 frame too large"},
      {{4, 0, 0, 0, 0, 0, 0}, "", "", "zero chunk"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    auto a = V4AEAD(Span(psk), salt);
    uint8_t nonce[12] = {};
    std::string wire = std::string(salt.begin(), salt.end()) + Frame(**a, nonce, tc.hdr, tc.payload, tc.padding);
    auto rd = std::make_shared<V4Conn>(ScriptedConn::Make(io.get_executor(), wire, {.chunks = {1, 2, 3}}), Span(psk),
                                       StreamOptions{});
    std::vector<uint8_t> b(100);
    auto r = RunCo(io, rd->Read(b));
    if (tc.err.empty()) {
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), tc.payload);
    } else {
      EXPECT_EQ(r.ec.message(), tc.err);
    }
  }
}

TEST(SnellV4Test, PaddingPieces) {
  std::vector<uint8_t> pad = {'a', 'b', 'c', 'd', 'e'}, sealed(20);
  for (size_t i = 0; i < sealed.size(); i++) sealed[i] = uint8_t(i);
  V4Interleave(pad, sealed);
  EXPECT_EQ(pad, (std::vector<uint8_t>{0, 'b', 2, 'd', 4}));
  EXPECT_EQ(sealed[0], 'a');
  EXPECT_EQ(sealed[2], 'c');
  EXPECT_EQ(sealed[4], 'e');
  EXPECT_EQ(sealed[1], 1);
  EXPECT_EQ(sealed[6], 6);
  std::vector<uint8_t> pad300(300, 0xAA), s17(17, 0x11);
  V4Interleave(pad300, s17);
  for (size_t j = 0; j < 17; j++) EXPECT_EQ(s17[j], j % 2 == 0 ? 0xAA : 0x11) << j;
  EXPECT_EQ(pad300[16], 0x11);
  EXPECT_EQ(pad300[18], 0xAA);

  FixedRandom rnd(3);
  EXPECT_EQ(*MakeV4BitCountPadding(2, 16, rnd), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(*MakeV4BitCountPadding(2, 0, rnd), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(MakeV4BitCountPadding(2, 17, rnd).error().Message(), "snell v4 invalid padding bit count");
  auto some = MakeV4BitCountPadding(40, 100, rnd);
  int ones = 0;
  for (auto x : *some) ones += std::popcount(x);
  EXPECT_EQ(ones, 100);

  // A sealed payload of 21 bytes: only its first 20 count. Counting the
  // last 0xFF too would flip the target from 1.6 to 0.4.
  std::vector<uint8_t> s21(20, 0x55);
  s21.push_back(0xFF);
  FixedRandom a(5), b(5);
  auto padding = MakeV4Padding(s21, 300, a);
  const double target = 1.6 + b.Unit() / 10;
  const auto k = int64_t(double(8 * (21 + 300)) * target / (1 + target) - 80.0);
  int got = 0;
  for (auto x : padding) got += std::popcount(x);
  EXPECT_EQ(got, k);
}

}  // namespace
}  // namespace veltrane::transport::snell
