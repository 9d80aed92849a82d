#include "core/common/crypto/vectors_test.h"
#include "core/testing/async.h"
#include "core/transport/hysteria/conns/udp/udp.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria {
namespace {

using veltrane::testing::RunCo;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }

std::shared_ptr<net::UdpConn> Loopback(asio::io_context& io) {
  auto c = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// One wrapped socket and the raw socket it talks to.
struct Pair {
  asio::io_context io;
  std::shared_ptr<net::UdpConn> raw, under;
  net::PacketConnPtr wrapped;

  std::vector<uint8_t> RawRead() {
    std::vector<uint8_t> b(70000);
    auto r = RunCo(io, raw->ReadFrom(b));
    EXPECT_FALSE(r.ec);
    b.resize(r.n);
    return b;
  }
  void RawWrite(std::vector<uint8_t> b) {
    EXPECT_FALSE(RunCo(io, raw->WriteTo(b, under->LocalAddr())));
  }
  net::PacketResult Read(std::vector<uint8_t>& into) { return RunCo(io, wrapped->ReadFrom(into)); }
  std::error_code Write(std::span<const uint8_t> b) { return RunCo(io, wrapped->WriteTo(b, raw->LocalAddr())); }
};

template <typename F>
std::unique_ptr<Pair> MakePair(F wrap) {
  auto p = std::make_unique<Pair>();
  p->raw = Loopback(p->io);
  p->under = Loopback(p->io);
  p->wrapped = wrap(p->under);
  return p;
}

TEST(HysteriaConnsTest, ObfsConnSendsSaltedAndDropsUndecodable) {
  auto key = std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'};
  auto x = std::make_shared<XPlusObfuscator>(key);
  auto p = MakePair([&](auto u) { return NewObfsUDPConn(u, x); });
  const std::vector<uint8_t> payload(1200, 0x5A);
  ASSERT_FALSE(p->Write(payload));
  auto wire = p->RawRead();
  ASSERT_EQ(wire.size(), payload.size() + 16);
  std::vector<uint8_t> back(payload.size());
  ASSERT_EQ(x->Deobfuscate(wire, back), payload.size());
  EXPECT_EQ(back, payload);

  // Datagrams of 16 bytes or fewer are dropped, the read goes on to the
  // next one, which is the fixture's.
  const auto rec = testvec::LoadFile("tests/vectors/hysteria/hysteria_vectors.txt")[0];
  ASSERT_EQ(Str(rec.Get("kind")), "xplus");
  auto xr = std::make_shared<XPlusObfuscator>(rec.Get("key"));
  auto q = MakePair([&](auto u) { return NewObfsUDPConn(u, xr); });
  q->RawWrite(std::vector<uint8_t>(16, 1));
  q->RawWrite(std::vector<uint8_t>(3, 1));
  q->RawWrite(rec.Get("wire"));
  std::vector<uint8_t> into(2000);
  auto r = q->Read(into);
  ASSERT_FALSE(r.ec);
  into.resize(r.n);
  EXPECT_EQ(into, rec.Get("payload"));
  EXPECT_EQ(r.from, q->raw->LocalAddr());

  // Larger than the write buffer can hold with the salt.
  EXPECT_EQ(p->Write(std::vector<uint8_t>(kObfsBufferSize - 15)), std::errc::message_size);
}

TEST(HysteriaConnsTest, WeChatHeaderCountsAndReadsBack) {
  for (const auto& rec : testvec::LoadFile("tests/vectors/hysteria/hysteria_vectors.txt")) {
    if (Str(rec.Get("kind")) != "wechat") continue;
    const auto& key = rec.Get("key");
    ObfuscatorPtr obfs;
    if (key.empty()) {
      obfs = std::make_shared<DummyObfuscator>();
    } else {
      obfs = std::make_shared<XPlusObfuscator>(key);
    }
    const auto& s = rec.Get("sn");
    const uint32_t sn = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
    auto p = MakePair([&](auto u) { return NewObfsWeChatUDPConnAt(u, obfs, sn); });
    for (size_t i = 0; i < rec.Count("wire"); i++) {
      const auto& payload = rec.Get("payload", i);
      const auto& wire = rec.Get("wire", i);
      ASSERT_FALSE(p->Write(payload));
      auto got = p->RawRead();
      ASSERT_EQ(got.size(), wire.size());
      // The header is the fixture's exactly, the counter (wrapping past
      // 2^32 - 1) included.
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + 13, wire.begin())) << i;
      if (key.empty()) {
        EXPECT_EQ(got, wire);
      }
      // The fixture's datagram reads back as the payload.
      p->RawWrite(wire);
      std::vector<uint8_t> into(2000);
      auto r = p->Read(into);
      ASSERT_FALSE(r.ec);
      into.resize(r.n);
      EXPECT_EQ(into, payload);
    }
  }
}

TEST(HysteriaConnsTest, WeChatShortDatagramIsAnEmptyRead) {
  auto p = MakePair([](auto u) { return NewObfsWeChatUDPConnAt(u, std::make_shared<DummyObfuscator>(), 0); });
  auto h = WeChatHeader(7);
  p->RawWrite(std::vector<uint8_t>(h.begin(), h.end()));
  std::vector<uint8_t> into(100);
  auto r = p->Read(into);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 0u);
  // An undecodable datagram (XPlus needs more than its salt) is skipped.
  auto x = std::make_shared<XPlusObfuscator>(std::vector<uint8_t>{1});
  auto q = MakePair([&](auto u) { return NewObfsWeChatUDPConnAt(u, x, 0); });
  std::vector<uint8_t> junk(h.begin(), h.end());
  junk.resize(13 + 16);
  q->RawWrite(junk);
  ASSERT_FALSE(RunCo(q->io, NewObfsWeChatUDPConnAt(Loopback(q->io), x, 0)->WriteTo(std::vector<uint8_t>{1, 2, 3},
                                                                                     q->under->LocalAddr())));
  auto r2 = q->Read(into);
  EXPECT_FALSE(r2.ec);
  EXPECT_EQ(r2.n, 3u);
}

}  // namespace
}  // namespace veltrane::transport::hysteria
