#include "core/common/crypto/vectors_test.h"
#include "core/common/quic/quic.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/utils/utils.h"

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }
uint64_t Num(const testvec::Bytes& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::vector<testvec::Record> Kind(const std::string& kind) {
  std::vector<testvec::Record> out;
  for (auto& r : testvec::LoadFile("tests/vectors/hysteria/hysteria_vectors.txt"))
    if (Str(r.Get("kind")) == kind) out.push_back(r);
  return out;
}

std::shared_ptr<ScriptedConn> Chunked(asio::io_context& io, std::string in) {
  ScriptedConn::Options opt;
  opt.chunks = {1, 2, 3, 5, 8, 13, 200, 1};
  return ScriptedConn::Make(io.get_executor(), std::move(in), opt);
}

TEST(HysteriaFixtureTest, XPlus) {
  auto recs = Kind("xplus");
  ASSERT_EQ(recs.size(), 3u);
  for (auto& r : recs) {
    XPlusObfuscator x(r.Get("key"));
    const auto& payload = r.Get("payload");
    const auto& wire = r.Get("wire");
    std::vector<uint8_t> out(wire.size());
    ASSERT_EQ(x.ObfuscateWithSalt(payload, out, std::span<const uint8_t, 16>(r.Get("salt").data(), 16)), wire.size());
    EXPECT_EQ(out, wire);
    std::vector<uint8_t> back(payload.size());
    ASSERT_EQ(x.Deobfuscate(wire, back), payload.size());
    EXPECT_EQ(back, payload);
    // In place, as a conn's read buffer is decoded.
    std::vector<uint8_t> inplace = wire;
    ASSERT_EQ(x.Deobfuscate(inplace, inplace), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), inplace.begin()));
    // Too short an output takes nothing.
    std::vector<uint8_t> small(payload.size() - 1);
    EXPECT_EQ(x.Deobfuscate(wire, small), 0u);
  }
}

TEST(HysteriaObfsTest, SaltIsFreshAndShortDatagramsAreInvalid) {
  XPlusObfuscator x(std::vector<uint8_t>{'k', 'e', 'y'});
  const std::vector<uint8_t> p(50, 0x42);
  std::vector<uint8_t> a(66), b(66), back(50);
  ASSERT_EQ(x.Obfuscate(p, a), 66u);
  ASSERT_EQ(x.Obfuscate(p, b), 66u);
  EXPECT_NE(a, b);
  ASSERT_EQ(x.Deobfuscate(b, back), 50u);
  EXPECT_EQ(back, p);
  std::vector<uint8_t> tiny(100);
  for (size_t n : {0, 1, 15, 16}) EXPECT_EQ(x.Deobfuscate(std::span(tiny).first(n), back), 0u) << n;
  EXPECT_EQ(x.Obfuscate(p, std::span(a).first(65)), 0u);  // no room for salt and payload

  DummyObfuscator d;
  EXPECT_EQ(d.Obfuscate(p, std::span(a).first(10)), 10u);  // the shorter of the two
  EXPECT_EQ(d.Deobfuscate(p, std::span(back).first(49)), 0u);
  EXPECT_EQ(d.Deobfuscate(p, back), 50u);
}

TEST(HysteriaFixtureTest, Hellos) {
  asio::io_context io;
  auto chs = Kind("client-hello");
  ASSERT_EQ(chs.size(), 3u);
  for (auto& r : chs) {
    ClientHello h{Num(r.Get("send")), Num(r.Get("recv")), Str(r.Get("auth"))};
    auto wire = EncodeClientHello(h);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, r.Get("wire"));
    auto c = Chunked(io, Str(r.Get("wire")) + "rest");
    auto got = RunCo(io, ReadClientHello(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->sendBPS, h.sendBPS);
    EXPECT_EQ(got->recvBPS, h.recvBPS);
    EXPECT_EQ(got->auth, h.auth);
    EXPECT_EQ(c->Consumed(), wire->size());
  }
  EXPECT_EQ(EncodeClientHello({}).value().size(), 19u);  // empty auth ends in a zero length
  EXPECT_FALSE(EncodeClientHello({0, 0, std::string(65536, 'a')}));

  auto shs = Kind("server-hello");
  ASSERT_EQ(shs.size(), 3u);
  for (auto& r : shs) {
    ServerHello h{r.Get("ok")[0] == 1, Num(r.Get("send")), Num(r.Get("recv")), Str(r.Get("message"))};
    EXPECT_EQ(EncodeServerHello(h).value(), r.Get("wire"));
    // A message length of 0 reads nothing more: the stream then ends.
    auto c = Chunked(io, Str(r.Get("wire")));
    auto got = RunCo(io, ReadServerHello(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ok, h.ok);
    EXPECT_EQ(got->sendBPS, h.sendBPS);
    EXPECT_EQ(got->recvBPS, h.recvBPS);
    EXPECT_EQ(got->message, h.message);
  }
}

TEST(HysteriaWireTest, ReadersRefuseAndStopShort) {
  asio::io_context io;
  // Only the byte 1 accepts.
  for (uint8_t first : {0, 2, 0xFF}) {
    std::string hello(19, '\0');
    hello[0] = char(first);
    auto c = Chunked(io, hello);
    auto h = RunCo(io, ReadServerHello(*c));
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->ok) << int(first);
    std::string resp(7, '\0');
    resp[0] = char(first);
    auto c2 = Chunked(io, resp);
    auto r = RunCo(io, ReadServerResponse(*c2));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << int(first);
  }
  // Another version is not a client hello.
  std::string v2(19, '\0');
  v2[0] = 2;
  auto cv = Chunked(io, v2);
  EXPECT_FALSE(RunCo(io, ReadClientHello(*cv)));
  // Ends inside a field.
  for (std::string cut : {std::string("\x01\0\0", 3), std::string("\x01\0\0\0\0\0\x05he", 9)}) {
    auto c = Chunked(io, cut);
    EXPECT_FALSE(RunCo(io, ReadServerResponse(*c)));
  }
  auto ch = Chunked(io, std::string("\0\0\x05", 3) + "ab");
  EXPECT_FALSE(RunCo(io, ReadClientRequest(*ch)));
}

TEST(HysteriaFixtureTest, RequestsAndResponses) {
  asio::io_context io;
  auto reqs = Kind("client-request");
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& r : reqs) {
    ClientRequest q{r.Get("udp")[0] == 1, Str(r.Get("host")), uint16_t(Num(r.Get("port")))};
    EXPECT_EQ(EncodeClientRequest(q).value(), r.Get("wire"));
    auto c = Chunked(io, Str(r.Get("wire")) + "data");
    auto got = RunCo(io, ReadClientRequest(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->udp, q.udp);
    EXPECT_EQ(got->host, q.host);
    EXPECT_EQ(got->port, q.port);
    EXPECT_EQ(c->Consumed(), r.Get("wire").size());
  }
  auto resps = Kind("server-response");
  ASSERT_EQ(resps.size(), 2u);
  for (auto& r : resps) {
    ServerResponse s{r.Get("ok")[0] == 1, uint32_t(Num(r.Get("session"))), Str(r.Get("message"))};
    EXPECT_EQ(EncodeServerResponse(s).value(), r.Get("wire"));
    auto c = Chunked(io, Str(r.Get("wire")) + "payload");
    auto got = RunCo(io, ReadServerResponse(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ok, s.ok);
    EXPECT_EQ(got->udpSessionID, s.udpSessionID);
    EXPECT_EQ(got->message, s.message);
    EXPECT_EQ(c->Consumed(), r.Get("wire").size());  // the payload stays unread
  }
}

TEST(HysteriaFixtureTest, UDPMessagesAndFragments) {
  auto recs = Kind("udp");
  ASSERT_EQ(recs.size(), 4u);
  for (auto& r : recs) {
    UDPMessage m;
    m.sessionID = uint32_t(Num(r.Get("session")));
    m.host = Str(r.Get("host"));
    m.port = uint16_t(Num(r.Get("port")));
    m.msgID = uint16_t(Num(r.Get("msgid")));
    m.data = r.Get("data");
    auto frags = FragUDPMessage(m, Num(r.Get("max")));
    ASSERT_TRUE(frags) << frags.error().Message();
    ASSERT_EQ(frags->size(), r.Count("wire"));
    Defragger d;
    std::optional<UDPMessage> whole;
    // Fed last first: order on the wire is not kept.
    for (size_t i = frags->size(); i-- > 0;) {
      const auto& wire = r.Get("wire", i);
      EXPECT_EQ((*frags)[i].Pack().value(), wire) << i;
      EXPECT_LE(wire.size(), Num(r.Get("max")));
      auto back = UnpackUDPMessage(wire);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->host, m.host);
      EXPECT_EQ(back->port, m.port);
      EXPECT_EQ(back->Size(), wire.size());
      ASSERT_FALSE(whole);
      whole = d.Feed(std::move(*back));
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, m.data);
    EXPECT_EQ(whole->fragCount, 1);
    EXPECT_EQ(whole->sessionID, m.sessionID);
  }
}

TEST(HysteriaWireTest, UnpackChecksLengths) {
  UDPMessage m{1, "a.b", 80, 0, 0, 1, {1, 2, 3}};
  auto wire = m.Pack().value();
  EXPECT_TRUE(UnpackUDPMessage(wire));
  for (size_t n = 0; n < 17; n++) {
    auto r = UnpackUDPMessage(std::vector<uint8_t>(wire.begin(), wire.begin() + ptrdiff_t(n)));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(NetErrc::unexpected_eof)) << n;
  }
  auto cut = std::vector<uint8_t>(wire.begin(), wire.end() - 1);
  EXPECT_EQ(UnpackUDPMessage(cut).error().Message(), "invalid data length");
  auto extra = wire;
  extra.push_back(0);
  EXPECT_EQ(UnpackUDPMessage(extra).error().Message(), "invalid data length");
}

// A message that cannot be split within 255 fragments, or whose header
// leaves no room for data, is refused instead of wrapping the count.
TEST(HysteriaWireTest, FragmentLimits) {
  UDPMessage m{1, "host", 53, 9, 0, 1, std::vector<uint8_t>(255 * 10)};
  const size_t head = m.HeaderSize();
  auto ok = FragUDPMessage(m, head + 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 255u);
  EXPECT_EQ(ok->back().fragCount, 255);
  m.data.push_back(0);
  auto over = FragUDPMessage(m, head + 10);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(make_error_code(quic::Errc::datagram_too_large)));
  for (size_t max : {size_t{0}, head - 1, head}) {
    auto none = FragUDPMessage(m, max);
    ASSERT_FALSE(none) << max;
    EXPECT_TRUE(none.error().Is(make_error_code(quic::Errc::datagram_too_large))) << max;
  }
  auto one = FragUDPMessage(m, head + 1);  // one byte each, over 255 fragments
  EXPECT_FALSE(one);
}

UDPMessage Frag(uint16_t id, uint8_t i, uint8_t n, std::vector<uint8_t> d, uint32_t session = 1) {
  return UDPMessage{session, "h", 1, id, i, n, std::move(d)};
}

TEST(HysteriaWireTest, DefraggerSlot) {
  Defragger d;
  // A whole message between two fragments passes and leaves them be.
  EXPECT_FALSE(d.Feed(Frag(5, 1, 3, {2})));
  auto w = d.Feed(Frag(0, 0, 1, {9}, 7));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->sessionID, 7u);
  EXPECT_FALSE(d.Feed(Frag(5, 1, 3, {0xEE})));  // duplicate
  EXPECT_FALSE(d.Feed(Frag(5, 3, 3, {0xEE})));  // beyond the count
  EXPECT_FALSE(d.Feed(Frag(5, 5, 9, {0xEE})));  // beyond this message's slots
  EXPECT_FALSE(d.Feed(Frag(5, 2, 3, {3})));
  auto j = d.Feed(Frag(5, 0, 3, {1}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(j->fragCount, 1);
  EXPECT_EQ(j->fragID, 0);
  EXPECT_EQ(j->msgID, 5);
  // Late fragments of the delivered message are duplicates.
  EXPECT_FALSE(d.Feed(Frag(5, 0, 3, {1})));
  // Another ID discards a half-gathered message.
  EXPECT_FALSE(d.Feed(Frag(6, 0, 2, {1})));
  EXPECT_FALSE(d.Feed(Frag(7, 0, 2, {4})));
  EXPECT_FALSE(d.Feed(Frag(6, 1, 2, {2})));  // 6 again: starts over
  EXPECT_FALSE(d.Feed(Frag(7, 1, 2, {5})));  // 7 was dropped by 6
  auto k = d.Feed(Frag(7, 0, 2, {4}));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->data, (std::vector<uint8_t>{4, 5}));
  // A count of 0 is a whole message.
  EXPECT_TRUE(d.Feed(Frag(8, 0, 0, {1})));
}

TEST(HysteriaUtilsTest, ParsePorts) {
  struct Case {
    std::string text;
    std::vector<uint16_t> ports;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1,5-7", {1, 5, 6, 7}, ""},
      {"7-5", {5, 6, 7}, ""},
      {"1-3,3", {1, 2, 3, 3}, ""},
      {"0", {0}, ""},
      {"65534-65535", {65534, 65535}, ""},
      {"443", {443}, ""},
      {"", {}, "invalid port"},
      {"1,", {}, "invalid port"},
      {" 1", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {"+1", {}, "invalid port"},
      {"0x10", {}, "invalid port"},
      {"5-", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"1-2-3", {}, "invalid port range"},
      {"1-65536", {}, "invalid port range"},
      {"1 -2", {}, "invalid port range"},
      {"a-b", {}, "invalid port range"},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.ports) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
  EXPECT_EQ(ParsePorts("0-65535").value().size(), 65536u);
}

TEST(HysteriaUtilsTest, SplitHostPort) {
  auto a = SplitHostPort("[2001:db8::1]:443");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "2001:db8::1");
  EXPECT_EQ(a->second, 443);
  EXPECT_EQ(SplitHostPort("example.com:0").value().second, 0);
  for (const char* bad : {"example.com", "example.com:65536", "h:-1", "h:x", "[::1:53"})
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

}  // namespace
}  // namespace veltrane::transport::hysteria
