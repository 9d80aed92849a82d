#include "core/transport/tuic/v4/protocol.h"

#include "core/transport/tuic/common/wire_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v4 {
namespace {

// The suite's registration names must be visible where it is instantiated.
using namespace common::wiretest;

struct V4 {
  using Wire = v4::Wire;
  static constexpr std::string_view kPrefix = "v4-";
  static constexpr size_t kPacketOverhead = v4::PacketOverhead;
  static constexpr size_t kOverhead = 27;
  static constexpr uint32_t kAssoc = 0xfffffffe;
  static constexpr bool kUnknownKeptWhole = true;  // a port follows every type
  static Connect NewConnect(Address a) { return v4::NewConnect(std::move(a)); }
  static Result<Packet> ReadPacket(Reader& r) { return v4::ReadPacket(r); }
  static std::string String(CommandType t) { return v4::String(t); }
  static inline const std::vector<RefusedCase> kRefused = {
      {{4, 255, 0}, "error command type: Response"},
      {{4, 1, 0xff, 0}, "unexpected EOF"},  // the none type without its port
  };
  static inline const std::vector<std::pair<uint8_t, std::string>> kNames = {
      {255, "Response"},
      {7, "UnknowCommand: 0x7"},
  };
};
INSTANTIATE_TYPED_TEST_SUITE_P(V4, TuicWire, V4);

TEST(TuicV4, TheNoneAddressNeedsItsPortAndNamesKeepTheirLength) {
  const Bytes noPort{0xff, 0x00};
  Reader none(noPort);
  EXPECT_TRUE(ReadAddress(none).error().Is(NetErrc::unexpected_eof));
  const Bytes name = Vectors("v4-address")[3].Get("bytes");
  Reader longName(name);
  EXPECT_EQ(ReadAddress(longName)->ADDR.size(), 256u);
}

TEST(TuicV4, PacketAuthenticateAndResponseEncodeAsTheirTables) {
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

  for (const auto& r : Vectors("v4-response")) {
    const bool ok = r.Get("rep")[0] == RepSucceeded;
    EXPECT_EQ(Encode(NewResponse(ok)), r.Get("bytes"));
    Reader rr(r.Get("bytes"));
    auto resp = ReadResponse(rr);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->IsSucceed(), ok);
  }
}

TEST(TuicV4, ResponseReadersRefuseOtherTypesAndTruncation) {
  const Bytes connect{4, 1, 0}, cut{4, 255};
  Reader notResponse(connect);
  EXPECT_EQ(ReadResponse(notResponse).error().Message(), "error command type: Connect");
  Reader shortResponse(cut);
  EXPECT_TRUE(ReadResponse(shortResponse).error().Is(NetErrc::unexpected_eof));
}

}  // namespace
}  // namespace veltrane::transport::tuic::v4
