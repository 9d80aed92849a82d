// The enrolment wire pieces: the pseudo host and the request against the
// python fixture's values, and the message readers' table.
#include "core/transport/tlsmirror/enrollment.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tlsmirror {
namespace {

namespace testvec = crypto::testvec;
using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) { return testvec::Hex(hex); }

TEST(TLSMirrorEnrollment, HostAndRequestMatchTheFixture) {
  const auto all = testvec::LoadFile("tests/vectors/tlsmirror/tlsmirror_vectors.txt");
  const auto e = testvec::OfKind(all, "enrolment").at(0);
  const auto s = testvec::OfKind(all, "session").at(0);
  auto host = ServerIdentifierHost(s.Get("primary"));
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ(Bytes(host->begin(), host->end()), e.Get("host"));
  EXPECT_EQ(host->size(), 65u);

  EnrollmentConfirmationReq r{e.Get("server-identifier"), s.Get("client-random"), s.Get("server-random"), {}, {}};
  const Bytes wire = marshalEnrollmentConfirmationReq(r);
  EXPECT_EQ(wire, e.Get("request"));
  EXPECT_EQ(wire.size(), 86u);
  auto back = unmarshalEnrollmentConfirmationReq(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ServerIdentifier, r.ServerIdentifier);
  EXPECT_EQ(back->ClientRandom, r.ClientRandom);
  EXPECT_EQ(back->ServerRandom, r.ServerRandom);
  EXPECT_EQ(ServerIdentifierHost(Bytes(31, 0)).error().Message(), "tlsmirror: invalid primary key size");
}

TEST(TLSMirrorEnrollment, RequestReader) {
  // Nested groups of field 9: n starts, n ends.
  auto groups = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(0x4B);  // 9 << 3 | 3
    for (int i = 0; i < n; ++i) b.push_back(0x4C);  // 9 << 3 | 4
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string err;  // empty: parses
    size_t identifier = 0;
  };
  const Case cases[] = {
      {"empty field 1", H("0a00"), "", 0},
      {"field number 0", H("00"), "tlsmirror: invalid protobuf field number"},
      {"short bytes", H("12050102"), "unexpected EOF"},
      {"a later field 1 wins", H("0a01aa0a02bbcc"), "", 2},
      {"unknown fields of every kept wire type",
       H("3001" "390102030405060708" "3d01020304" "3a0161" "4b5001" "4c" "0a01aa"), "", 1},
      {"an end group alone", H("0c"), "tlsmirror: unexpected protobuf end group"},
      {"a mismatched end group", H("4b54"), "tlsmirror: mismatched protobuf end group"},
      {"wire type 6", H("0e"), "tlsmirror: unsupported enrollment protobuf wire type 6"},
      {"wire type 7", H("0f"), "tlsmirror: unsupported enrollment protobuf wire type 7"},
      {"a varint of ten continued bytes", H("30ffffffffffffffffffff01"), "tlsmirror: invalid protobuf varint"},
      {"a varint cut short", H("30ff"), "unexpected EOF"},
      {"a fixed64 cut short", H("3901020304"), "unexpected EOF"},
      {"a length past the end", H("0aff01aa"), "unexpected EOF"},
      {"64 nested groups", groups(64), "", 0},
      {"65 nested groups", groups(65), "tlsmirror: protobuf groups nested too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalEnrollmentConfirmationReq(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->ServerIdentifier.size(), c.identifier);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(TLSMirrorEnrollment, ResponseReader) {
  const std::pair<Bytes, bool> ok[] = {
      {H(""), false}, {H("0801"), true}, {H("0800"), false}, {H("08000801"), true}, {H("08010800"), false},
      {H("0802"), true}, {H("1001" "0801"), true}, {H("0a0101" "0801"), true},
  };
  for (const auto& [in, enrolled] : ok) {
    auto r = unmarshalEnrollmentConfirmationResp(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Enrolled, enrolled);
  }
  EXPECT_EQ(unmarshalEnrollmentConfirmationResp(H("00")).error().Message(), "tlsmirror: invalid protobuf field number");
  EXPECT_EQ(unmarshalEnrollmentConfirmationResp(H("08")).error().Message(), "unexpected EOF");
}

TEST(TLSMirrorEnrollment, Registry) {
  const Bytes primary(32, 7), other(32, 8);
  auto p = enrollmentProcessorFor(primary);
  EXPECT_EQ(enrollmentProcessorFor(primary), p);
  EXPECT_NE(enrollmentProcessorFor(other), p);
  const Bytes cr(32, 1), sr(32, 2);
  EnrollmentConfirmationReq req{{}, cr, sr, {}, {}};
  EXPECT_FALSE(*p->verify(req));
  auto remove = p->add({}, cr, sr);
  ASSERT_TRUE(remove.ok());
  EXPECT_TRUE(*p->verify(req));
  EXPECT_FALSE(*enrollmentProcessorFor(other)->verify(req)) << "keys differ per primary key";
  EXPECT_EQ(p->add({}, cr, sr).error().Message(), "tlsmirror: enrollment connection already exists");
  EXPECT_TRUE(*p->verify(req)) << "the first entry stays";
  (*remove)();
  EXPECT_FALSE(*p->verify(req)) << "an ended session is not enrolled";
  req.ClientRandom.resize(31);
  EXPECT_EQ(p->verify(req).error().Message(), "tlsmirror: enrollment request is missing handshake random");
  EXPECT_EQ(p->add({}, Bytes(32, 1), Bytes(31, 2)).error().Message(),
            "tlsmirror: enrollment request is missing handshake random");
}

}  // namespace
}  // namespace veltrane::transport::tlsmirror
