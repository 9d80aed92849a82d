#include "core/transport/tuic/v4/protocol.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v4 {
namespace {

namespace testvec = crypto::testvec;
using Bytes = std::vector<uint8_t>;

std::vector<testvec::Record> Vectors(const std::string& kind) {
  static const auto all = testvec::LoadFile("tests/vectors/tuic/tuic_vectors.txt");
  std::vector<testvec::Record> out;
  for (const auto& r : all) {
    const auto& k = r.Get("kind");
    if (std::string(k.begin(), k.end()) == kind) out.push_back(r);
  }
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

template <class T>
Bytes Encode(const T& v) {
  Bytes out;
  v.WriteTo(out);
  return out;
}

TEST(TuicV4, SizesFollowTheFormat) {
  auto r = Vectors("v4-sizes")[0];
  EXPECT_EQ(PacketOverhead, size_t(r.Get("overhead")[0] << 8 | r.Get("overhead")[1]));
  EXPECT_EQ(PacketOverhead, 27u);
}

// Every type carries a port, the none type (FF) and unknown types included.
TEST(TuicV4, AddressesRoundTripWithAPortAfterEveryType) {
  for (const auto& r : Vectors("v4-address")) {
    const Bytes& wire = r.Get("bytes");
    SCOPED_TRACE(::testing::PrintToString(wire));
    Reader rd(wire);
    auto a = ReadAddress(rd);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(rd.Remaining(), 0u);
    EXPECT_EQ(a->SocksAddr(), r.Get("socks"));
    EXPECT_EQ(Encode(*a), wire);
    EXPECT_EQ(a->BytesLen(), wire.size());
  }
  const Bytes noPort{0xff, 0x00};
  Reader none(noPort);
  EXPECT_TRUE(ReadAddress(none).error().Is(NetErrc::unexpected_eof));
  const Bytes name = Vectors("v4-address")[3].Get("bytes");
  Reader longName(name);
  EXPECT_EQ(ReadAddress(longName)->ADDR.size(), 256u);
}

TEST(TuicV4, CommandsEncodeAsTheirTables) {
  auto pkt = Vectors("v4-packet")[0];
  Packet p = NewPacket(0x01020304, Bytes{'h', 'e', 'l', 'l', 'o'},
                       NewAddressAddrPort({netip::IPAddr::V4(1, 2, 3, 4), 53}));
  EXPECT_EQ(Encode(p), pkt.Get("bytes"));
  EXPECT_EQ(p.BytesLen(), pkt.Get("bytes").size());
  Reader rd(pkt.Get("bytes"));
  auto back = ReadPacket(rd);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(std::string(back->DATA.begin(), back->DATA.end()), "hello");
  EXPECT_EQ(back->ADDR.String(), "1.2.3.4:53");

  auto auth = Vectors("v4-authenticate")[0];
  const auto& text = auth.Get("token");
  auto tkn = GenTKN(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  EXPECT_EQ(Bytes(tkn.begin(), tkn.end()), auth.Get("tkn"));  // b3sum's hash
  EXPECT_EQ(Encode(NewAuthenticate(tkn)), auth.Get("bytes"));
  Reader ar(auth.Get("bytes"));
  auto head = ReadCommandHead(ar);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(ReadAuthenticateWithHead(*head, ar)->TKN, tkn);

  auto addr = NewAddressSocks(*socks5::AddrFromName("example.com", 443));
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(Encode(NewConnect(*addr)), Vectors("v4-connect")[0].Get("bytes"));
  Dissociate d;
  d.ASSOC_ID = 0xfffffffe;
  EXPECT_EQ(Encode(d), Vectors("v4-dissociate")[0].Get("bytes"));
  const Bytes dis = Vectors("v4-dissociate")[0].Get("bytes");
  Reader dr(dis);
  EXPECT_EQ(ReadDissociateWithHead(*ReadCommandHead(dr), dr)->ASSOC_ID, 0xfffffffeu);
  EXPECT_EQ(Encode(Heartbeat{}), Vectors("v4-heartbeat")[0].Get("bytes"));

  for (const auto& r : Vectors("v4-response")) {
    const bool ok = r.Get("rep")[0] == RepSucceeded;
    EXPECT_EQ(Encode(NewResponse(ok)), r.Get("bytes"));
    Reader rr(r.Get("bytes"));
    auto resp = ReadResponse(rr);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->IsSucceed(), ok);
  }
}

TEST(TuicV4, ReadersRefuseOtherTypesAndTruncation) {
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {{4, 4}, "error command type: Heartbeat"},
      {{4, 9}, "error command type: UnknowCommand: 0x9"},
      {{4, 255, 0}, "error command type: Response"},
      {{4, 1, 1, 1, 2}, "unexpected EOF"},
      {{4, 1, 0xff, 0}, "unexpected EOF"},
      {{4}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Reader rd(c.in);
    auto r = ReadConnect(rd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  const Bytes connect{4, 1, 0}, cut{4, 255};
  Reader notResponse(connect);
  EXPECT_EQ(ReadResponse(notResponse).error().Message(), "error command type: Connect");
  Reader shortResponse(cut);
  EXPECT_TRUE(ReadResponse(shortResponse).error().Is(NetErrc::unexpected_eof));
  Bytes shortPacket = Vectors("v4-packet")[0].Get("bytes");
  shortPacket.pop_back();
  Reader rd(shortPacket);
  EXPECT_TRUE(ReadPacket(rd).error().Is(NetErrc::unexpected_eof));
  EXPECT_EQ(String(CommandType::Response), "Response");
  EXPECT_EQ(String(CommandType{7}), "UnknowCommand: 0x7");
}

}  // namespace
}  // namespace veltrane::transport::tuic::v4
