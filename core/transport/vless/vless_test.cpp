#include "core/transport/vless/vless.h"

#include "core/transport/vless/vision/vision.h"

#include "core/common/crypto/vectors_test.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::vless {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;
using Bytes = testvec::Bytes;

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<testvec::Record> Vectors(const std::string& kind) {
  std::vector<testvec::Record> out;
  for (auto& r : testvec::LoadFile("tests/vectors/vless/vless_vectors.txt"))
    if (Str(r.Get("kind")) == kind) out.push_back(r);
  return out;
}

utils::UUID Id(const Bytes& b) {
  utils::UUID u;
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

DstAddr Target(const testvec::Record& r) {
  DstAddr d;
  const uint8_t cmd = r.Get("cmd")[0];
  d.UDP = cmd != kCommandTCP;
  d.Mux = cmd == kCommandMux;
  if (r.Count("atyp")) {
    d.AddrType = r.Get("atyp")[0];
    d.Addr = r.Get("addr");
    d.Port = uint16_t(r.Get("port")[0] << 8 | r.Get("port")[1]);
  }
  return d;
}

// Our requests equal the fixture's, and the server's reader reads them
// back field by field.
TEST(VlessWireTest, RequestsMatchTheFixture) {
  auto recs = Vectors("request");
  ASSERT_EQ(recs.size(), 6u);
  for (const auto& r : recs) {
    SCOPED_TRACE(Str(r.Get("name")));
    Addons a;
    const bool hasAddons = !r.Get("addons").empty();
    if (hasAddons) {
      auto d = DecodeAddons(r.Get("addons"));
      ASSERT_TRUE(d);
      a = *d;
      EXPECT_EQ(EncodeAddons(a), r.Get("addons"));
    }
    auto got = EncodeRequest(Id(r.Get("uuid")), hasAddons ? &a : nullptr, Target(r), r.Get("payload"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.Get("wire"));

    const Bytes& wire = r.Get("wire");
    auto p = ParseRequest(wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, wire.size() - r.Get("payload").size());
    EXPECT_EQ(p->id, Id(r.Get("uuid")));
    EXPECT_EQ(p->command, r.Get("cmd")[0]);
    EXPECT_EQ(p->dst.Addr, Target(r).Addr);
    EXPECT_EQ(p->dst.Port, Target(r).Port);
    EXPECT_EQ(p->addons, a);
    // Incomplete headers ask for more, whatever the cut.
    for (size_t cut = 0; cut < p->size; cut++) {
      auto q = ParseRequest(std::span<const uint8_t>(wire).first(cut));
      ASSERT_TRUE(q) << cut;
      EXPECT_EQ(q->size, 0u) << cut;
    }
  }
}

TEST(VlessWireTest, AddonsMatchTheFixture) {
  auto recs = Vectors("addons");
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    Addons a{Str(r.Get("flow")), r.Get("seed")};
    EXPECT_EQ(EncodeAddons(a), r.Get("wire"));
    auto d = DecodeAddons(r.Get("wire"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, a);
  }
  // The Vision flow alone: 0A 10 and the sixteen letters.
  auto v = EncodeAddons({std::string(kFlowVision), {}});
  ASSERT_EQ(v.size(), 18u);
  EXPECT_EQ(v[0], 0x0a);
  EXPECT_EQ(v[1], 0x10);
  // Truncated or malformed records fail; an unknown field is skipped.
  const Bytes bad[] = {{0x0a, 0x05, 'a'}, {0x0a}, {0x0b}, {0x02, 0x01, 0x00}};
  for (const auto& b : bad) EXPECT_FALSE(DecodeAddons(b));
  auto skip = DecodeAddons(Bytes{0x18, 0x96, 0x01, 0x0a, 0x01, 'x'});
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->Flow, "x");
}

TEST(VlessWireTest, VisionFramesMatchTheFixture) {
  auto recs = Vectors("vision");
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    const bool first = !r.Get("uuid").empty();
    const utils::UUID id = first ? Id(r.Get("uuid")) : utils::UUID{};
    const size_t pad = size_t(r.Get("padding")[0] << 8 | r.Get("padding")[1]);
    EXPECT_EQ(vision::Frame(r.Get("content"), r.Get("cmd")[0], first ? &id : nullptr, pad), r.Get("wire"));
  }
}

TEST(VlessWireTest, DestinationAddresses) {
  struct Case {
    std::string host, ip;
    bool udp, mux;
    uint8_t atyp;
    Bytes addr;
    uint8_t cmd;
  } cases[] = {
      {"", "1.2.3.4", false, false, kAtypIPv4, {1, 2, 3, 4}, kCommandTCP},
      {"example.org", "1.2.3.4", false, false, kAtypDomain, {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}, kCommandTCP},
      {"", "", false, false, kAtypDomain, {0}, kCommandTCP},
      {"", "::ffff:1.2.3.4", true, false, kAtypIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, kCommandUDP},
      {"", "2001:db8::1", true, true, kAtypIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kCommandMux},
      // Mux only goes with UDP.
      {"", "1.2.3.4", false, true, kAtypIPv4, {1, 2, 3, 4}, kCommandTCP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.ip);
    netip::IPAddr ip;
    if (!c.ip.empty()) ip = *netip::IPAddr::Parse(c.ip);
    auto d = DestinationAddr(c.host, ip, 443, c.udp, c.mux);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->AddrType, c.atyp);
    EXPECT_EQ(d->Addr, c.addr);
    EXPECT_EQ(d->Command(), c.cmd);
  }
  auto d = DestinationAddr(std::string(255, 'a'), {}, 80, false, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Addr.size(), 256u);
  auto longName = DestinationAddr(std::string(256, 'a'), {}, 80, false, false);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().Code(), Errc::name_too_long);
  // An Addr that does not match its type is refused.
  DstAddr bad{.AddrType = kAtypIPv4, .Addr = {1, 2, 3}};
  EXPECT_FALSE(EncodeRequest({}, nullptr, bad, {}));
  bad = DstAddr{.AddrType = kAtypDomain, .Addr = Bytes(300, 3)};
  EXPECT_EQ(EncodeRequest({}, nullptr, bad, {}).error().Code(), Errc::name_too_long);
}

class VlessConnTest : public ::testing::Test {
 protected:
  DstAddr Dst() { return *DestinationAddr("example.org", {}, 80, false, false); }
  Client Cl() { return Client{Id(Bytes(16, 7)), std::nullopt}; }
  Bytes Header() { return *EncodeRequest(Cl().id, nullptr, Dst(), {}); }
  asio::io_context io_;
};

TEST_F(VlessConnTest, EmptyFirstWriteSendsTheHeaderAlone) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  auto c = *NewConn(raw, Cl(), Dst());
  EXPECT_EQ(c->NeedHandshake(), true);
  EXPECT_FALSE(c->WriterReplaceable());
  auto r = RunCo(io_, c->Write({}));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(raw->Written(), Str(Header()));
  EXPECT_EQ(c->NeedHandshake(), false);
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(c->Upstream(), raw);
  // Later writes go out as they are.
  r = RunCo(io_, c->Write(B("abc")));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(raw->Written(), Str(Header()) + "abc");
}

TEST_F(VlessConnTest, FirstPayloadRidesWithTheHeader) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  auto c = *NewConn(raw, Cl(), Dst());
  auto b = buf::Buffer::NewSize(5);
  b.Write(B("hello"));
  EXPECT_FALSE(RunCo(io_, c->WriteBuffer(std::move(b))));
  EXPECT_EQ(raw->Written(), Str(*EncodeRequest(Cl().id, nullptr, Dst(), B("hello"))));
}

TEST_F(VlessConnTest, FailedHeaderWriteLeavesTheRequestUnsent) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  raw->FailWrites(make_error_code(NetErrc::closed));
  auto c = *NewConn(raw, Cl(), Dst());
  auto r = RunCo(io_, c->Write(B("abc")));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.ec, NetErrc::closed);
  EXPECT_EQ(c->NeedHandshake(), true);
}

TEST_F(VlessConnTest, NameTooLongFailsBeforeAnythingIsWritten) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  DstAddr d{.AddrType = kAtypDomain, .Addr = Bytes(257, 0)};
  d.Addr[0] = 255;  // and a length that does not match either
  auto c = *NewConn(raw, Cl(), d);
  auto r = RunCo(io_, c->Write(B("abc")));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(raw->Written(), "");
}

TEST_F(VlessConnTest, ResponseHeader) {
  struct Case {
    std::string name, input;
    std::vector<size_t> chunks;
    std::string want;
    std::error_code ec;
  } cases[] = {
      {"no addons", std::string("\0\0data", 6), {}, "data", {}},
      {"addons skipped", std::string("\0\3\xAA\xBB\xCC", 5) + "data", {}, "data", {}},
      {"byte by byte", std::string("\0\3\xAA\xBB\xCC", 5) + "data", {1, 1, 1, 1, 1, 2}, "da", {}},
      {"bad version", std::string("\1\0data", 6), {}, "", make_error_code(Errc::bad_version)},
      {"ends in the header", std::string("\0", 1), {}, "", make_error_code(NetErrc::eof)},
      // A failure inside the addons shows on the stream's next read.
      {"ends in the addons", std::string("\0\5\1", 3), {}, "", make_error_code(NetErrc::eof)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ScriptedConn::Make(io_.get_executor(), c.input, {.chunks = c.chunks});
    auto conn = *NewConn(raw, Cl(), Dst());
    EXPECT_FALSE(conn->ReaderReplaceable());
    uint8_t b[64];
    auto r = RunCo(io_, conn->Read(b));
    EXPECT_EQ(Str({b, r.n}), c.want);
    EXPECT_EQ(r.ec, c.ec);
    if (!c.ec) {
      EXPECT_TRUE(conn->ReaderReplaceable());
    }
  }
  // The buffer-passing read takes the header the same way.
  auto raw = ScriptedConn::Make(io_.get_executor(), std::string("\0\1\xAAxyz", 6));
  auto conn = *NewConn(raw, Cl(), Dst());
  auto b = buf::Buffer::NewSize(16);
  EXPECT_FALSE(RunCo(io_, conn->ReadBuffer(b)));
  EXPECT_EQ(Str(b.Bytes()), "xyz");
}

TEST_F(VlessConnTest, VisionFlowNeedsTheVisionLayer) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  Client cl = Cl();
  cl.addons = Addons{std::string(kFlowVision), {}};
  auto c = NewConn(raw, cl, Dst());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
}

class VlessPacketTest : public VlessConnTest {};

TEST_F(VlessPacketTest, DatagramsAreLengthFramed) {
  auto raw = ScriptedConn::Make(io_.get_executor(), "");
  auto dest = net::Address::UDP({*netip::IPAddr::Parse("192.0.2.1"), 53});
  auto s = NewPlainConn(raw, Cl(), *DestinationAddr("", dest.IP(), 53, true, false));
  auto pc = NewPacketConn(s, dest);
  EXPECT_FALSE(RunCo(io_, pc->WriteTo({}, dest)));
  EXPECT_FALSE(RunCo(io_, pc->WriteTo(B("hello"), net::Address{})));
  const Bytes head = *EncodeRequest(Cl().id, nullptr, *DestinationAddr("", dest.IP(), 53, true, false), {});
  EXPECT_EQ(raw->Written(), Str(head) + std::string("\0\0\0\5hello", 9));
  // Over 65535 bytes: refused, nothing written.
  std::vector<uint8_t> big(65536);
  EXPECT_EQ(RunCo(io_, pc->WriteTo(big, dest)), Errc::packet_too_large);
  EXPECT_EQ(raw->Written().size(), head.size() + 9);
  std::vector<uint8_t> max(65535, 1);
  EXPECT_FALSE(RunCo(io_, pc->WriteTo(max, dest)));
  EXPECT_EQ(raw->Written().size(), head.size() + 9 + 2 + 65535);
}

TEST_F(VlessPacketTest, ReadsMatchTheFixture) {
  auto rec = Vectors("udp").at(0);
  const std::string wire = std::string("\0\0", 2) + Str(rec.Get("wire"));
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait);
    auto raw = ScriptedConn::Make(io_.get_executor(), wire, {.chunks = {1, 2, 3, 700, 1}});
    auto dest = net::Address::UDP({*netip::IPAddr::Parse("192.0.2.1"), 53});
    auto pc = NewPacketConn(NewPlainConn(raw, Cl(), Dst()), dest);
    for (size_t i = 0; i < rec.Count("payload"); i++) {
      const Bytes& want = rec.Get("payload", i);
      if (wait) {
        auto d = RunCo(io_, pc->WaitReadFrom());
        ASSERT_FALSE(d.ec);
        EXPECT_EQ(Str(d.payload.Bytes()), Str(want));
        EXPECT_EQ(d.from.String(), dest.String());
      } else {
        std::vector<uint8_t> b(2000);
        auto r = RunCo(io_, pc->ReadFrom(b));
        ASSERT_FALSE(r.ec);
        EXPECT_EQ(Str({b.data(), r.n}), Str(want));
        EXPECT_EQ(r.from.String(), dest.String());
      }
    }
    auto end = RunCo(io_, pc->WaitReadFrom());
    EXPECT_EQ(end.ec, NetErrc::eof);
  }
}

// A datagram longer than the buffer is read and dropped: "short buffer",
// and the next datagram is read whole.
TEST_F(VlessPacketTest, ShortBufferDropsTheDatagram) {
  std::string wire("\0\0", 2);
  wire += std::string("\x05\xdc", 2) + std::string(1500, 'a');
  wire += std::string("\0\3", 2) + "abc";
  auto raw = ScriptedConn::Make(io_.get_executor(), wire);
  auto pc = NewPacketConn(NewPlainConn(raw, Cl(), Dst()), net::Address{});
  std::vector<uint8_t> b(1000);
  auto r = RunCo(io_, pc->ReadFrom(b));
  EXPECT_EQ(r.ec, NetErrc::short_buffer);
  EXPECT_EQ(r.n, 0u);
  r = RunCo(io_, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(Str({b.data(), r.n}), "abc");
}

TEST_F(VlessPacketTest, PacketAddrCarriesEachAddress) {
  auto raw = ScriptedConn::Make(io_.get_executor(), std::string("\0\0\0\x0a\1\xc0\0\2\1\0\x35" "abc", 15));
  auto pc = NewPacketAddrConn(NewPacketConn(NewPlainConn(raw, Cl(), Dst()), net::Address{}));
  auto to = net::Address::UDP({*netip::IPAddr::Parse("2001:db8::1"), 443});
  EXPECT_FALSE(RunCo(io_, pc->WriteTo(B("x"), to)));
  const std::string w = raw->Written();
  const Bytes head = *EncodeRequest(Cl().id, nullptr, Dst(), {});
  ASSERT_EQ(w.size(), head.size() + 2 + 1 + 16 + 2 + 1);
  EXPECT_EQ(w.substr(head.size(), 3), std::string("\0\x14\2", 3));
  EXPECT_EQ(w.substr(w.size() - 3), std::string("\1\xbbx", 3));
  EXPECT_TRUE(RunCo(io_, pc->WriteTo(B("x"), net::Address::Socks({}, "example.org", 53))));
  auto d = RunCo(io_, pc->WaitReadFrom());
  ASSERT_FALSE(d.ec);
  EXPECT_EQ(Str(d.payload.Bytes()), "abc");
  EXPECT_EQ(d.from.String(), "192.0.2.1:53");
}

}  // namespace
}  // namespace veltrane::transport::vless
