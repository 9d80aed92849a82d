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
