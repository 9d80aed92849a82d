// The wire cases both versions share, as one typed suite each version's
// test instantiates with a traits struct T for what differs:
//   T::Wire, T::kPrefix (its vector kinds' prefix), T::kPacketOverhead and
//   T::kOverhead (the header's constant and the value it must have),
//   T::kAssoc (a Dissociate's id), T::kUnknownKeptWhole (an address of an
//   unknown type encodes back to all its bytes), T::NewConnect, T::ReadPacket, T::String,
//   T::kRefused (Connect inputs refused only by it) and T::kNames (command
//   type -> String).
#pragma once

#include "core/common/crypto/vectors_test.h"
#include "core/transport/tuic/common/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::transport::tuic::common::wiretest {

using Bytes = std::vector<uint8_t>;

inline std::vector<crypto::testvec::Record> Vectors(const std::string& kind) {
  static const auto all = crypto::testvec::LoadFile("tests/vectors/tuic/tuic_vectors.txt");
  std::vector<crypto::testvec::Record> out;
  for (const auto& r : all) {
    const auto& k = r.Get("kind");
    if (std::string(k.begin(), k.end()) == kind) out.push_back(r);
  }
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
Bytes Encode(const T& v) {
  Bytes out;
  v.WriteTo(out);
  return out;
}

struct RefusedCase {
  Bytes in;
  std::string err;
};

template <class T>
class TuicWire : public ::testing::Test {
 protected:
  using W = typename T::Wire;
  static std::vector<crypto::testvec::Record> Of(const std::string& kind) {
    return Vectors(std::string(T::kPrefix) + kind);
  }
};

TYPED_TEST_SUITE_P(TuicWire);

TYPED_TEST_P(TuicWire, SizesFollowTheFormat) {
  auto r = this->Of("sizes")[0];
  EXPECT_EQ(TypeParam::kPacketOverhead, size_t(r.Get("overhead")[0] << 8 | r.Get("overhead")[1]));
  EXPECT_EQ(TypeParam::kPacketOverhead, TypeParam::kOverhead);
}

// Known types encode back to their bytes; an unknown type keeps only its
// port in version 5 (three bytes), everything in version 4.
TYPED_TEST_P(TuicWire, AddressesRoundTripWithTheirSocksForm) {
  using W = typename TestFixture::W;
  for (const auto& r : this->Of("address")) {
    const Bytes& wire = r.Get("bytes");
    SCOPED_TRACE(::testing::PrintToString(wire));
    Reader rd(wire);
    auto a = ReadAddressT<W>(rd);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(rd.Remaining(), 0u);
    EXPECT_EQ(a->SocksAddr(), r.Get("socks"));
    if (r.Count("text")) {
      EXPECT_EQ(a->String(), Text(r.Get("text")));
    }
    const bool known = a->TYPE <= AtypIPv6 || a->TYPE == AtypNone;
    if (known || TypeParam::kUnknownKeptWhole) {
      EXPECT_EQ(Encode(*a), wire);
    } else {
      EXPECT_EQ(Encode(*a).size(), 3u);
    }
    EXPECT_EQ(a->BytesLen(), Encode(*a).size());
  }
}

TYPED_TEST_P(TuicWire, SharedCommandsEncodeAsTheirTables) {
  using W = typename TestFixture::W;
  auto sa = socks5::AddrFromName("example.com", 443);
  ASSERT_TRUE(sa.ok());
  auto addr = NewAddressSocks(*sa);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(Encode(TypeParam::NewConnect(*addr)), this->Of("connect")[0].Get("bytes"));
  DissociateT<W> d;
  d.ASSOC_ID = TypeParam::kAssoc;
  const Bytes dis = this->Of("dissociate")[0].Get("bytes");
  EXPECT_EQ(Encode(d), dis);
  Reader dr(dis);
  EXPECT_EQ(ReadDissociateWithHead(*ReadCommandHeadT<W>(dr), dr)->ASSOC_ID, TypeParam::kAssoc);
  EXPECT_EQ(Encode(HeartbeatT<W>{}), this->Of("heartbeat")[0].Get("bytes"));
}

TYPED_TEST_P(TuicWire, ReadersRefuseOtherTypesAndTruncation) {
  using W = typename TestFixture::W;
  std::vector<RefusedCase> cases = {
      {{W::VER, 4}, "error command type: Heartbeat"},
      {{W::VER, 9}, "error command type: UnknowCommand: 0x9"},
      {{W::VER, 1, 1, 1, 2}, "unexpected EOF"},
      {{W::VER}, "unexpected EOF"},
  };
  cases.insert(cases.end(), TypeParam::kRefused.begin(), TypeParam::kRefused.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Reader rd(c.in);
    auto r = ReadConnectT<W>(rd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  Bytes shortPacket = this->Of("packet")[0].Get("bytes");
  shortPacket.pop_back();
  Reader rd(shortPacket);
  EXPECT_TRUE(TypeParam::ReadPacket(rd).error().Is(NetErrc::unexpected_eof));
  for (const auto& [type, name] : TypeParam::kNames) {
    EXPECT_EQ(TypeParam::String(CommandType{type}), name);
  }
}

REGISTER_TYPED_TEST_SUITE_P(TuicWire, SizesFollowTheFormat, AddressesRoundTripWithTheirSocksForm,
                            SharedCommandsEncodeAsTheirTables, ReadersRefuseOtherTypesAndTruncation);

}  // namespace veltrane::transport::tuic::common::wiretest
