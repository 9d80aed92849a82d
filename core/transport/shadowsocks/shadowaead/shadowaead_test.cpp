#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::transport::shadowsocks::shadowaead {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

// Records each write as it came, so chunk boundaries show.
class RecordingConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.push_back(b.size());
    }
    co_return co_await ScriptedConn::Write(b);
  }
  std::vector<size_t> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<size_t> writes_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 13);
  return b;
}

CipherPtr Chacha() { return *Chacha20Poly1305(std::vector<uint8_t>(32, 7)); }

// Reads everything c delivers until an error.
asio::awaitable<std::pair<std::string, std::error_code>> ReadAll(net::Conn& c, size_t bufSize = 4096) {
  std::string out;
  std::vector<uint8_t> b(bufSize);
  for (;;) {
    auto r = co_await c.Read(b);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
    if (r.ec) co_return std::pair{out, r.ec};
  }
}

class ShadowAeadTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(ShadowAeadTest, WritesSaltThenUpToThreeChunksPerWrite) {
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto c = NewConn(sink, Chacha());
  auto data = Bytes(60000);
  auto r = RunCo(io, c->Write(data));
  EXPECT_EQ(r.n, 60000u);
  EXPECT_FALSE(r.ec);
  // salt, then 3 x (16383 + 34) in one write, then 10851 + 34.
  EXPECT_EQ(sink->Writes(), (std::vector<size_t>{32, 3 * 16417, 10885}));

  // The peer reads it back whole, in chunks of at most 16383 bytes.
  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), sink->Written()), Chacha());
  auto [got, ec] = RunCo(io, ReadAll(*peer, 20000));
  EXPECT_EQ(ec, make_error_code(NetErrc::eof));
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
}

TEST_F(ShadowAeadTest, EmptyWriteIsAZeroChunkAndReadingGoesOnBehindIt) {
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto c = NewConn(sink, Chacha());
  auto r = RunCo(io, c->Write({}));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(sink->Writes(), (std::vector<size_t>{32, 18}));
  RunCo(io, c->Write(Bytes(3)));

  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), sink->Written()), Chacha());
  std::vector<uint8_t> b(100);
  auto first = RunCo(io, peer->Read(b));
  EXPECT_EQ(first.ec, ErrChunkLengthZero);
  EXPECT_EQ(first.ec.message(), "zero chunk");
  auto second = RunCo(io, peer->Read(b));
  ASSERT_FALSE(second.ec);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(second.n)), Bytes(3));
}

TEST_F(ShadowAeadTest, ReadFromSealsAnEmptyReadAsAZeroChunkWithPayloadTag) {
  // A source that returns 5 bytes, then 0 bytes and the end: 39 and 34.
  ScriptedConn::Options opt;
  opt.chunks = {5};
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto c = std::make_shared<Conn>(sink, Chacha());
  auto src = ScriptedConn::Make(io.get_executor(), "hello", opt);
  auto r = RunCo(io, c->ReadFrom(*src));
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(sink->Writes(), (std::vector<size_t>{32, 39, 34}));

  // A source error other than the end is returned after the chunk it came with.
  auto failing = ScriptedConn::Make(io.get_executor(), "", {.end = make_error_code(NetErrc::closed)});
  auto c2 = std::make_shared<Conn>(std::make_shared<RecordingConn>(io.get_executor(), ""), Chacha());
  EXPECT_EQ(RunCo(io, c2->ReadFrom(*failing)).ec, make_error_code(NetErrc::closed));
}

// Builds a stream by hand: salt, then chunks whose length field is given raw.
std::string HandChunks(const Cipher& c, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> chunks) {
  std::vector<uint8_t> salt(c.SaltSize(), 9);
  auto aead = c.Encrypter(salt).value();
  uint8_t nonce[12] = {};
  std::string out(salt.begin(), salt.end());
  for (auto& [len, payload] : chunks) {
    uint8_t l[2 + 16] = {uint8_t(len >> 8), uint8_t(len)};
    aead->Seal(nonce, {l, 2}, l);
    Increment(nonce, 12);
    out.append(reinterpret_cast<char*>(l), sizeof l);
    std::vector<uint8_t> p = payload;
    p.resize(p.size() + 16);
    aead->Seal(nonce, {p.data(), payload.size()}, p.data());
    Increment(nonce, 12);
    out.append(p.begin(), p.end());
  }
  return out;
}

TEST_F(ShadowAeadTest, LengthKeepsOnlyItsLow14Bits) {
  auto cipher = Chacha();
  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), HandChunks(*cipher, {{0xC005, Bytes(5)}})), cipher);
  auto [got, ec] = RunCo(io, ReadAll(*peer));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(ec, make_error_code(NetErrc::eof));
}

TEST_F(ShadowAeadTest, SmallReadsHandOutOneChunkOverManyCalls) {
  auto cipher = Chacha();
  auto payload = Bytes(16383);
  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), HandChunks(*cipher, {{16383, payload}, {2, Bytes(2, 5)}})),
                      cipher);
  std::vector<uint8_t> b(1000), got;
  int calls = 0;
  while (got.size() < payload.size()) {
    auto r = RunCo(io, peer->Read(b));
    ASSERT_FALSE(r.ec);
    got.insert(got.end(), b.begin(), b.begin() + long(r.n));
    calls++;
  }
  EXPECT_EQ(calls, 17);
  EXPECT_EQ(got, payload);
  auto r = RunCo(io, peer->Read(b));
  EXPECT_EQ(r.n, 2u);  // the next call starts the next chunk
}

// Chunks that have come whole go out together, as far as the reader's
// buffer takes them; what stops the run (a chunk still coming or too large
// for the room left, a zero chunk, damage) comes with the next read.
TEST_F(ShadowAeadTest, OneReadTakesTheWholeChunksThatHaveCome) {
  auto cipher = Chacha();
  const auto a = Bytes(100, 1), b = Bytes(200, 2), big = Bytes(16383, 3);
  const std::string ab = HandChunks(*cipher, {{100, a}, {200, b}});
  // A bare zero chunk (the length alone) between two chunks, as an empty write sends it.
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto w = NewConn(sink, cipher);
  RunCo(io, w->Write(a));
  RunCo(io, w->Write({}));
  RunCo(io, w->Write(b));
  std::string damaged = ab;
  damaged[damaged.size() - 1] ^= 1;  // the second chunk's payload tag
  // Read sizes seen, a negative entry standing for the error code of that read.
  struct Case {
    const char* name;
    std::string input;
    size_t bufSize;
    std::vector<size_t> chunks;  // sizes of the source's reads
    std::vector<long> reads;     // n of each read; -1 the zero chunk, -2 a failed open, -3 the end
  };
  std::vector<Case> cases = {
      {"two chunks in one read", ab, 4096, {}, {300, -3}},
      {"a second chunk still coming waits", ab, 4096, {32, 18 + 116 + 10}, {100, 200, -3}},
      {"no room for the second", ab, 250, {}, {100, 200, -3}},
      {"two of three largest chunks fill 32 KiB",
       HandChunks(*cipher, {{16383, big}, {16383, big}, {16383, big}}),
       32768,
       {},
       {32766, 16383, -3}},
      {"a zero chunk behind bytes comes next", sink->Written(), 4096, {}, {100, -1, 200, -3}},
      {"damage behind bytes comes next", damaged, 4096, {}, {100, -2, -2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedConn::Options opt;
    opt.chunks = tc.chunks;
    auto peer = NewConn(ScriptedConn::Make(io.get_executor(), tc.input, opt), cipher);
    std::vector<uint8_t> buf(tc.bufSize);
    std::vector<long> got;
    for (size_t i = 0; i < tc.reads.size(); i++) {
      auto r = RunCo(io, peer->Read(buf));
      if (r.ec == ErrChunkLengthZero)
        got.push_back(-1);
      else if (r.ec == ErrOpen)
        got.push_back(-2);
      else if (r.ec == make_error_code(NetErrc::eof))
        got.push_back(-3);
      else if (r.ec)
        got.push_back(-100);
      else
        got.push_back(long(r.n));
    }
    EXPECT_EQ(got, tc.reads);
  }
  // What came out together is each chunk's bytes, in order.
  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), ab), cipher);
  auto [all, ec] = RunCo(io, ReadAll(*peer));
  std::string want(a.begin(), a.end());
  want.append(b.begin(), b.end());
  EXPECT_EQ(all, want);
}

TEST_F(ShadowAeadTest, DamageAndTruncationAreErrors) {
  auto cipher = Chacha();
  std::string good = HandChunks(*cipher, {{4, Bytes(4)}});
  struct Case {
    const char* name;
    std::string input;
    std::error_code want;
  };
  std::string flipped = good;
  flipped[40] ^= 1;
  std::vector<Case> cases = {
      {"tampered length", flipped, ErrOpen},
      {"cut inside the payload", good.substr(0, good.size() - 3), make_error_code(NetErrc::unexpected_eof)},
      {"cut inside the salt", good.substr(0, 10), make_error_code(NetErrc::unexpected_eof)},
      {"nothing at all", "", make_error_code(NetErrc::eof)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = NewConn(ScriptedConn::Make(io.get_executor(), tc.input), cipher);
    auto [got, ec] = RunCo(io, ReadAll(*peer));
    EXPECT_EQ(ec, tc.want);
    EXPECT_TRUE(got.empty());
  }
  // Once an open failed the reader stays failed.
  auto peer = NewConn(ScriptedConn::Make(io.get_executor(), flipped + good), cipher);
  std::vector<uint8_t> b(64);
  EXPECT_EQ(RunCo(io, peer->Read(b)).ec, ErrOpen);
  EXPECT_EQ(RunCo(io, peer->Read(b)).ec, ErrOpen);
}

// A read that times out inside the salt, the length or the payload keeps
// what it had, and the next read resumes.
TEST_F(ShadowAeadTest, TimedOutReadsLoseNothing) {
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto cipher = Chacha();
  auto reader = NewConn(pair.server, cipher);
  std::string wire = HandChunks(*cipher, {{300, Bytes(300)}, {7, Bytes(7, 3)}});
  std::vector<size_t> cuts = {5, 32 + 9, 32 + 18 + 100, wire.size()};
  std::string got;
  size_t sent = 0;
  for (size_t cut : cuts) {
    RunCo(io, [&]() -> asio::awaitable<void> {
      co_await pair.client->Write({reinterpret_cast<const uint8_t*>(wire.data()) + sent, cut - sent});
    }());
    sent = cut;
    for (;;) {
      reader->SetReadDeadline(net::Clock::now() + 100ms);
      std::vector<uint8_t> b(1000);
      auto r = RunCo(io, reader->Read(b));
      if (r.ec) {
        EXPECT_TRUE(IsTimeoutCode(r.ec)) << r.ec.message();
        break;
      }
      got.append(reinterpret_cast<char*>(b.data()), r.n);
    }
  }
  auto want = Bytes(300);
  auto tail = Bytes(7, 3);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(got, std::string(want.begin(), want.end()));
}

TEST_F(ShadowAeadTest, PacketLimits) {
  struct Case {
    size_t key;
    size_t largest;
  };
  for (auto tc : {Case{32, 65488}, Case{16, 65504}, Case{24, 65496}}) {
    SCOPED_TRACE(tc.key);
    auto c = *AESGCM(std::vector<uint8_t>(tc.key, 1));
    std::vector<uint8_t> dst(kPacketBufferSize);
    auto ok = Pack(dst, Bytes(tc.largest), *c);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), kPacketBufferSize);
    auto pt = Unpack(*ok, *ok, *c);
    ASSERT_TRUE(pt) << pt.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), Bytes(tc.largest));
    auto big = Pack(dst, Bytes(tc.largest + 1), *c);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "short buffer");
  }
  auto c = Chacha();
  std::vector<uint8_t> pkt(40), dst(100);
  EXPECT_EQ(Unpack(dst, pkt, *c).error().Message(), "short packet");
  // A payload longer than the destination is "short buffer", not an overrun.
  std::vector<uint8_t> buf(200);
  auto p = Pack(buf, Bytes(100), *c);
  std::vector<uint8_t> small(50);
  EXPECT_EQ(Unpack(small, *p, *c).error().Message(), "short buffer");
  // And a destination smaller than the salt is refused before anything is written.
  std::vector<uint8_t> tiny(10);
  EXPECT_EQ(Pack(tiny, {}, *c).error().Message(), "short buffer");
}

TEST_F(ShadowAeadTest, PacketConnDropsBadDatagramsAndStaysUsable) {
  auto a = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto b = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto cipher = Chacha();
  auto pa = NewPacketConn(a, cipher);
  auto pb = NewPacketConn(b, cipher);
  auto other = NewPacketConn(a, *Chacha20Poly1305(std::vector<uint8_t>(32, 8)));
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await b->WriteTo(std::vector<uint8_t>(40), a->LocalAddr());            // too short
    co_await other->WriteTo(Bytes(10), b->LocalAddr());                       // wrong key
    co_await pb->WriteTo(Bytes(10), a->LocalAddr());                          // good
    co_await pa->WriteTo(Bytes(11), b->LocalAddr());                          // good
  }());
  std::vector<uint8_t> buf(2048);
  auto r1 = RunCo(io, pa->ReadFrom(buf));
  EXPECT_EQ(r1.ec, ErrPacketTooShort);
  auto r2 = RunCo(io, pa->ReadFrom(buf));
  ASSERT_FALSE(r2.ec) << r2.ec.message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(r2.n)), Bytes(10));
  EXPECT_EQ(r2.from, b->LocalAddr());
  auto d1 = RunCo(io, pb->WaitReadFrom());
  EXPECT_EQ(d1.ec, ErrOpen);
  auto d2 = RunCo(io, pb->WaitReadFrom());
  ASSERT_FALSE(d2.ec);
  EXPECT_EQ(std::vector<uint8_t>(d2.payload.Bytes().begin(), d2.payload.Bytes().end()), Bytes(11));
}

// The relay passes buffers: they must go through the framing too.
TEST_F(ShadowAeadTest, BufferPassingIsFramed) {
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto a = NewConn(pair.client, Chacha());
  auto b = NewConn(pair.server, Chacha());
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto out = buf::Buffer::NewSize(100);
    out.Write(Bytes(100));
    EXPECT_FALSE(co_await a->WriteBuffer(std::move(out)));
    auto in = buf::Buffer::NewSize(1000);
    while (in.Len() < 100) EXPECT_FALSE(co_await b->ReadBuffer(in));
    EXPECT_EQ(std::vector<uint8_t>(in.Bytes().begin(), in.Bytes().end()), Bytes(100));
  }());
}

TEST(ShadowAeadCipherTest, KeySizes) {
  EXPECT_EQ(Chacha8Poly1305(std::vector<uint8_t>(16)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(AESCCM(std::vector<uint8_t>(20)).error().Message(), "crypto/aes: invalid key size 20");
  EXPECT_EQ(AEZ384(std::vector<uint8_t>(32)).error().Message(), "key size error: need 48 bytes");
  EXPECT_EQ((*AESGCM(std::vector<uint8_t>(24)))->SaltSize(), 24u);
  EXPECT_EQ((*XChacha20Poly1305(std::vector<uint8_t>(32)))->SaltSize(), 32u);
}

}  // namespace
}  // namespace veltrane::transport::shadowsocks::shadowaead
