// The enrolment wire pieces: the pseudo host and the request against the
// python fixture's values, and the message readers' table.
#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/keys.h"

#include "core/common/crypto/vectors_test.h"
#include "core/common/http2/http2.h"
#include "core/testing/async.h"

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

struct Answered {
  int status = 0;
  std::string type;
  std::string body;
};

asio::awaitable<Answered> Post(http2::SessionPtr c, std::string body) {
  http2::RequestHead h;
  h.method = "POST";
  h.scheme = "http";
  h.authority = "x.arpa";
  h.path = "/";
  auto s = co_await c->Open(h);
  Answered a;
  if (!s) co_return a;
  co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (*s)->CloseWrite();
  auto head = co_await (*s)->Response();
  if (!head) co_return a;
  a.status = head->status;
  a.type = std::string(http2::HeaderValue(head->headers, "content-type"));
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await (*s)->Read(b);
    a.body.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) break;
  }
  co_return a;
}

TEST(TLSMirrorEnrollment, ControlConnection) {
  const std::string keyText = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  const auto decoded = DecodePrimaryKey(keyText);
  ASSERT_TRUE(decoded.ok());
  const Bytes primary(decoded->begin(), decoded->end());
  const Bytes cr(32, 3), sr(32, 4);
  auto remove = enrollmentProcessorFor(primary)->add({}, cr, sr);
  ASSERT_TRUE(remove.ok());

  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  auto served = testing::StartCo(io, ServeEnrollmentControlConnection(Context::Background(), pair.server, keyText));
  auto client = http2::Session::Client(pair.client);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string live = text(marshalEnrollmentConfirmationReq({Bytes(16, 1), cr, sr, {}, {}}));
  const std::string ended = text(marshalEnrollmentConfirmationReq({Bytes(16, 1), cr, Bytes(32, 9), {}, {}}));
  const std::string short_random = text(marshalEnrollmentConfirmationReq({{}, Bytes(31, 3), sr, {}, {}}));

  auto a = testing::RunCo(io, Post(client, live));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/octet-stream");
  EXPECT_EQ(a.body, std::string("\x08\x01", 2));
  auto b = testing::RunCo(io, Post(client, ended));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "");
  auto c = testing::RunCo(io, Post(client, short_random));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, "failed to verify connection enrollment: tlsmirror: enrollment request is missing handshake random\n");
  auto d = testing::RunCo(io, Post(client, std::string("\x00", 1)));
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body, "failed to unmarshal request: tlsmirror: invalid protobuf field number\n");
  auto e = testing::RunCo(io, Post(client, std::string(70000, '\x0a')));
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body, "failed to read request body: http: request body too large\n");

  // The session of the first request ended: it is no longer enrolled.
  (*remove)();
  EXPECT_EQ(testing::RunCo(io, Post(client, live)).body, "");

  // Serving ends with the control connection.
  client->Close();
  pair.client->Close();
  const std::function<bool()> done = [&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(testing::RunCo(io, testing::Eventually(done)));
  auto result = served.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();

  // The context's end ends serving too.
  {
    auto p1 = testing::MakeTcpPair(io);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto ending = testing::StartCo(io, ServeEnrollmentControlConnection(ctx, p1.server, keyText));
    const std::function<bool()> ended = [&] { return ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    EXPECT_TRUE(testing::RunCo(io, testing::Eventually(ended)));
    cancel();
  }

  // A key that does not decode closes the connection.
  auto p2 = testing::MakeTcpPair(io);
  auto bad = testing::RunCo(io, ServeEnrollmentControlConnection(Context::Background(), p2.server, "short"));
  EXPECT_EQ(bad.Message(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
}

}  // namespace
}  // namespace veltrane::transport::tlsmirror
