#include "core/transport/tuic/v5/protocol.h"

#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/wire_test.h"
#include "core/transport/tuic/v5/frag.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v5 {
namespace {

// The suite's registration names must be visible where it is instantiated.
using namespace common::wiretest;

struct V5 {
  using Wire = v5::Wire;
  static constexpr std::string_view kPrefix = "";
  static constexpr size_t kPacketOverhead = v5::PacketOverhead;
  static constexpr size_t kOverhead = 29;
  static constexpr uint16_t kAssoc = 0x1234;
  static constexpr bool kUnknownKeptWhole = false;
  static Connect NewConnect(Address a) { return v5::NewConnect(std::move(a)); }
  static Result<Packet> ReadPacket(Reader& r) { return v5::ReadPacket(r); }
  static std::string String(CommandType t) { return v5::String(t); }
  static inline const std::vector<RefusedCase> kRefused = {
      {{5, 1, 0, 5, 'a'}, "unexpected EOF"},
  };
  static inline const std::vector<std::pair<uint8_t, std::string>> kNames = {
      {255, "UnknowCommand: 0xff"},  // no Response in this version
  };
};
INSTANTIATE_TYPED_TEST_SUITE_P(V5, TuicWire, V5);

TEST(TuicV5, TheFragmentSizeFollowsTheFormat) {
  auto r = Vectors("sizes")[0];
  EXPECT_EQ(MaxFragmentSize, size_t(r.Get("maxfrag")[0] << 8 | r.Get("maxfrag")[1]));
  EXPECT_EQ(MaxFragmentSize, 1168u);
}

TEST(TuicV5, PacketAndAuthenticateEncodeAsTheirTables) {
  auto pkt = Vectors("packet")[0];
  Packet p = NewPacket(1, 2, 1, 0, Bytes{'h', 'e', 'l', 'l', 'o'}, NewAddressAddrPort({netip::IPAddr::V4(1, 2, 3, 4), 53}));
  EXPECT_EQ(Encode(p), pkt.Get("bytes"));
  EXPECT_EQ(p.BytesLen(), 22u);
  Reader rd(pkt.Get("bytes"));
  auto back = ReadPacket(rd);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ASSOC_ID, 1);
  EXPECT_EQ(back->PKT_ID, 2);
  EXPECT_EQ(Text(back->DATA), "hello");
  EXPECT_EQ(back->ADDR.String(), "1.2.3.4:53");
  // Read in place from a datagram: bytes after the payload are not part of
  // it, and a payload cut short is an error.
  Bytes dgram = pkt.Get("bytes");
  dgram.push_back('!');
  auto inPlace = ReadPacketFromDatagram(dgram);
  ASSERT_TRUE(inPlace.ok());
  EXPECT_EQ(Text(inPlace->DATA), "hello");
  EXPECT_EQ(inPlace->ADDR.String(), "1.2.3.4:53");
  dgram.resize(dgram.size() - 3);
  EXPECT_FALSE(ReadPacketFromDatagram(dgram).ok());

  auto auth = Vectors("authenticate")[0];
  std::array<uint8_t, 16> uuid;
  std::array<uint8_t, 32> token;
  std::copy_n(auth.Get("uuid").begin(), 16, uuid.begin());
  std::copy_n(auth.Get("token").begin(), 32, token.begin());
  EXPECT_EQ(Encode(NewAuthenticate(uuid, token)), auth.Get("bytes"));
}

TEST(TuicV5, ConstructorsDifferOnMappedAddresses) {
  auto mapped = *netip::IPAddr::Parse("::ffff:10.0.0.1");
  EXPECT_EQ(NewAddressAddrPort({mapped, 80}).ADDR.size(), 4u);
  auto dest = socks5::AddrFromDestination("", mapped, 80);
  ASSERT_TRUE(dest.ok());
  auto a = NewAddressSocks(*dest);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->TYPE, AtypIPv6);
  EXPECT_EQ(a->ADDR.size(), 16u);
  auto named = NewAddressNetAddr(net::Address::ParseSocks("example.org:53"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->String(), "example.org:53");
  EXPECT_FALSE(socks5::AddrFromName(std::string(256, 'a'), 1).ok());
}

TEST(TuicV5, FragmentsMatchTheFixtureAndReassembleInAnyOrder) {
  auto r = Vectors("fragments")[0];
  Packet p = NewPacket(9, 0xabcd, 1, 0, r.Get("data"), NewAddressAddrPort({netip::IPAddr::V4(1, 2, 3, 4), 53}));
  auto frags = FragmentPacket(p, 1200);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), r.Count("frag"));
  for (size_t i = 0; i < frags->size(); i++) EXPECT_EQ((*frags)[i], r.Get("frag", i)) << i;

  DeFragger d([] { return int64_t{1000}; });
  std::optional<Packet> whole;
  for (size_t i : {2, 0, 1}) {
    Reader rd((*frags)[i]);
    auto f = ReadPacket(rd);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(whole);
    if (i == 1) {  // a duplicate of fragment 0 changes nothing
      Reader dup((*frags)[0]);
      EXPECT_FALSE(d.Feed(*ReadPacket(dup)));
    }
    whole = d.Feed(std::move(*f));
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->DATA, r.Get("data"));
  EXPECT_EQ(whole->ADDR.String(), "1.2.3.4:53");
  EXPECT_EQ(whole->FRAG_TOTAL, 1);

  auto exact = FragmentPacket(NewPacket(1, 1, 1, 0, Bytes(1200), NoneAddress()), 1200);
  EXPECT_EQ(exact->size(), 1u);
}

TEST(TuicV5, FragmentingRefusesSizesThatDoNotFit) {
  Packet p = NewPacket(1, 1, 1, 0, Bytes(3000), NoneAddress());
  EXPECT_TRUE(FragmentPacket(p, 0).error().Is(make_error_code(quic::Errc::datagram_too_large)));
  EXPECT_TRUE(FragmentPacket(p, 11).error().Is(make_error_code(quic::Errc::datagram_too_large)));
  EXPECT_EQ(FragmentPacket(p, 12)->size(), 250u);
}

Packet Frag(uint16_t id, uint8_t total, uint8_t idx, size_t n) {
  return NewPacket(1, id, total, idx, Bytes(n, uint8_t(idx)), NoneAddress());
}

TEST(TuicV5, ReassemblyIsBoundedAndExpires) {
  int64_t now = 1000;
  DeFragger d([&] { return now; });
  // Out of range, pass-through and a restart with another total.
  EXPECT_FALSE(d.Feed(Frag(1, 3, 3, 10)));
  EXPECT_TRUE(d.Feed(Frag(1, 1, 0, 10)));
  EXPECT_FALSE(d.Feed(Frag(2, 3, 0, 10)));
  EXPECT_FALSE(d.Feed(Frag(2, 2, 1, 10)));
  auto two = d.Feed(Frag(2, 2, 0, 10));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->DATA.size(), 20u);

  // After 11 s of silence a bag starts anew.
  EXPECT_FALSE(d.Feed(Frag(3, 3, 0, 10)));
  EXPECT_FALSE(d.Feed(Frag(3, 3, 1, 10)));
  now += 11;
  EXPECT_FALSE(d.Feed(Frag(3, 3, 2, 10)));
  EXPECT_FALSE(d.Feed(Frag(3, 3, 0, 10)));
  EXPECT_TRUE(d.Feed(Frag(3, 3, 1, 10)));

  // A packet joining to more than 65,535 bytes is dropped.
  EXPECT_FALSE(d.Feed(Frag(4, 3, 0, 40000)));
  EXPECT_FALSE(d.Feed(Frag(4, 3, 1, 40000)));
  EXPECT_FALSE(d.Feed(Frag(4, 3, 2, 1)));  // the first 40,000 went with the bag
  EXPECT_FALSE(d.Feed(Frag(4, 3, 0, 1)));
  EXPECT_TRUE(d.Feed(Frag(4, 3, 1, 1)));

  // 64 bags: the 65th pushes out the oldest.
  for (uint16_t id = 100; id < 100 + DeFragger::kMaxBags + 1; id++) EXPECT_FALSE(d.Feed(Frag(id, 2, 0, 5)));
  EXPECT_TRUE(d.Feed(Frag(101, 2, 1, 5)));
  EXPECT_FALSE(d.Feed(Frag(100, 2, 1, 5)));
}

}  // namespace
}  // namespace veltrane::transport::tuic::v5
