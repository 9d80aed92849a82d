#include "core/component/sniffer/proto/quic.h"
#include "core/component/sniffer/proto/quic_test_vectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::sniffer {
namespace {

using namespace quictest;

TEST(QuicKeys, Rfc9001ClientInitial) {
  auto k = DeriveClientInitial(kV1Salt, "quic", kDCID);
  EXPECT_EQ(Bytes(k.key.begin(), k.key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Bytes(k.iv.begin(), k.iv.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Bytes(k.hp.begin(), k.hp.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
}

TEST(QuicInitial, Rfc9001ClientInitialGivesItsServerName) {
  auto pkt = Rfc9001Packet();
  ASSERT_EQ(pkt.size(), 1200u);
  // The protected packet of the RFC begins so (header, then the sample's lead).
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 27), Hex("c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7"));
  QuicInitialReader r;
  auto host = r.ReadDatagram(pkt);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  ASSERT_TRUE(host->has_value());
  EXPECT_EQ(**host, "example.com");
}

// A CRYPTO frame of the hello's bytes [from, to), padded.
Bytes CryptoPayload(const Bytes& hello, size_t from, size_t to) {
  Bytes p = {0x06, uint8_t(0x40 | (from >> 8)), uint8_t(from), uint8_t(0x40 | ((to - from) >> 8)), uint8_t(to - from)};
  p.reserve(std::max<size_t>(p.size() + (to - from), 200));  // g++ 12 misjudges the growth of a braced vector
  p.insert(p.end(), hello.begin() + long(from), hello.begin() + long(to));
  p.resize(std::max<size_t>(p.size(), 200), 0);
  return p;
}

Bytes Initial(const Bytes& dcid, uint64_t pn, const Bytes& payload) {
  Bytes h = {0xc1, 0, 0, 0, 1, uint8_t(dcid.size())};
  h.insert(h.end(), dcid.begin(), dcid.end());
  h.push_back(0);  // no source connection ID
  h.push_back(0);  // no token
  size_t len = 2 + payload.size() + 16;
  h.push_back(uint8_t(0x40 | (len >> 8)));
  h.push_back(uint8_t(len));
  h.push_back(uint8_t(pn >> 8));
  h.push_back(uint8_t(pn));
  return Protect(DeriveClientInitial(kV1Salt, "quic", dcid), h, 2, pn, payload);
}

TEST(QuicInitial, ReassemblesOutOfOrderAcrossConnectionIDsAndSkipsForgeries) {
  auto hello = Hex(kCryptoFrame).size() > 4 ? Hex(std::string(kCryptoFrame).substr(8)) : Bytes{};
  ASSERT_EQ(hello.size(), 0xf1u);
  auto second = Initial(kDCID, 1, CryptoPayload(hello, 100, hello.size()));
  auto otherID = Hex("0102030405060708");
  auto first = Initial(otherID, 0, CryptoPayload(hello, 0, 100));
  auto forged = first;
  forged[forged.size() - 1] ^= 1;

  QuicInitialReader r;
  auto a = r.ReadDatagram(second);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_FALSE(a->has_value());
  auto f = r.ReadDatagram(forged);  // fails authentication: skipped, sniffing goes on
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_FALSE(f->has_value());
  // A short-header packet after an Initial in one datagram is ignored.
  Bytes coalesced = first;
  coalesced.insert(coalesced.end(), {0x40, 1, 2, 3});
  auto b = r.ReadDatagram(coalesced);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(**b, "example.com");
}

TEST(QuicInitial, EndsSniffing) {
  struct Case {
    const char* name;
    Bytes datagram;
    Error want;
  };
  auto unknown = Rfc9001Packet();
  unknown[4] = 9;
  auto truncated = Rfc9001Packet();
  truncated.resize(40);
  Bytes tooFar = {0x06, 0x80, 0x01, 0x00, 0x00, 0x01, 0xaa};  // offset 65536
  tooFar.resize(200, 0);
  Bytes badFrame = {0x08, 0x00};
  badFrame.resize(200, 0);
  std::vector<Case> cases = {
      {"short header first", {0x40, 1, 2, 3, 4, 5}, ErrNotQUICInitial},
      {"unknown version", unknown, ErrNotQUIC},
      {"crypto beyond 64 KiB", Initial(kDCID, 0, tooFar), Error(NetErrc::short_buffer)},
      {"stream frame", Initial(kDCID, 0, badFrame), ErrNotQUICInitial},
      {"truncated", truncated, ErrNotQUIC},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicInitialReader r;
    auto got = r.ReadDatagram(c.datagram);
    ASSERT_FALSE(got.ok());
    if (c.want.Code()) {
      EXPECT_TRUE(got.error().Is(c.want.Code())) << got.error().Message();
    } else {
      EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
    }
  }
}

TEST(QuicBitmap, RangesAndFirstUnset) {
  Bitmap b;
  EXPECT_EQ(b.FirstUnset(5, 10), 5);
  b.SetRange(0, 70);
  b.SetRange(100, 130);
  EXPECT_EQ(b.FirstUnset(0, 200), 70);
  EXPECT_EQ(b.FirstUnset(100, 200), 130);
  EXPECT_EQ(b.FirstUnset(100, 120), 120);
  b.SetRange(3, 3);
  EXPECT_THROW(b.SetRange(5, 4), std::logic_error);
}

}  // namespace
}  // namespace veltrane::sniffer
