#include "core/transport/snell/snell.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/snell/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::transport::snell {
namespace {

using testing::RunCo;
using testing::ScriptedConn;
using namespace testutil;
namespace aead = shadowsocks::shadowaead;

// The chunk stream's writing side with the salt given, as the fixture has it.
class SaltedWriter final : public net::WrapperConn {
 public:
  SaltedWriter(std::shared_ptr<ScriptedConn> out, const aead::Cipher& c, std::span<const uint8_t> salt)
      : net::WrapperConn(out), w_(out, c.Encrypter(salt).value()), salt_(salt.begin(), salt.end()) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (!salt_.empty()) {
      co_await conn_->Write(salt_);
      salt_.clear();
    }
    co_return co_await w_.Write(b);
  }

 private:
  aead::Writer w_;
  std::vector<uint8_t> salt_;
};

std::string Text(const std::error_code& ec) { return ec ? ec.message() : ""; }

TEST(SnellFixtureTest, ChunkStreamsAndHeadersMatch) {
  asio::io_context io;
  int n = 0;
  for (const auto& r : Vectors()) {
    if (Str(r.Get("kind")) != "stream") continue;
    SCOPED_TRACE(n++);
    const int version = int(Num(r.Get("version")));
    const auto& psk = r.Get("psk");
    const std::string wire = Str(r.Get("wire")), body = Str(r.Get("data")), host = Str(r.Get("host"));
    const unsigned port = Num(r.Get("port"));
    // Our writer gives the fixture's bytes.
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto cipher = NewCipher(psk, version);
    auto w = std::make_shared<SaltedWriter>(out, *cipher, r.Get("salt"));
    RunCo(io, [](std::shared_ptr<SaltedWriter> w, std::string host, unsigned port, int version, bool reuse,
                 std::string body) -> asio::awaitable<void> {
      Error e = co_await WriteHeaderWithReuse(*w, host, port, version, reuse);
      EXPECT_FALSE(e) << e.Message();
      auto d = co_await w->Write(Span(body));
      EXPECT_FALSE(d.ec);
      std::span<const uint8_t> none;
      auto m = co_await w->Write(none);
      EXPECT_FALSE(m.ec);
    }(w, host, port, version, Num(r.Get("reuse")) != 0, body));
    EXPECT_EQ(out->Written(), wire);
    // Our server reads them back, fed in small uneven pieces.
    auto in = ScriptedConn::Make(io.get_executor(), wire, {.chunks = {3, 1, 17, 5, 900, 2}});
    auto srv = ServerStreamConn(in, psk, version);
    RunCo(io, [](SnellPtr s, std::string host, unsigned port, int version, bool reuse,
                 std::string body) -> asio::awaitable<void> {
      std::vector<uint8_t> head(4 + host.size() + 2);
      EXPECT_FALSE(co_await net::ReadFull(*s, head));
      EXPECT_EQ(head[0], 1);
      EXPECT_EQ(head[1], version == 2 || reuse ? CommandConnectV2 : CommandConnect);
      EXPECT_EQ(std::string(head.begin() + 4, head.end() - 2), host);
      EXPECT_EQ(unsigned(head[head.size() - 2] << 8 | head.back()), port);
      std::string got;
      std::vector<uint8_t> b(5000);
      for (;;) {
        auto rr = co_await s->Read(b);
        got.append(b.begin(), b.begin() + long(rr.n));
        if (rr.ec) {
          EXPECT_EQ(rr.ec, ErrChunkLengthZero) << rr.ec.message();
          break;
        }
      }
      EXPECT_EQ(got, body);
    }(srv, host, port, version, Num(r.Get("reuse")) != 0, body));
  }
  EXPECT_EQ(n, 4);
}

TEST(SnellFixtureTest, UdpBothWaysMatch) {
  asio::io_context io;
  for (const auto& r : Vectors()) {
    if (Str(r.Get("kind")) != "udp") continue;
    const auto& psk = r.Get("psk");
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto w = std::make_shared<SaltedWriter>(out, *NewCipher(psk, 3), r.Get("salt"));
    RunCo(io, [](std::shared_ptr<SaltedWriter> w) -> asio::awaitable<void> {
      EXPECT_FALSE(co_await WriteUDPHeader(*w, 3));
      std::string p1(40, 0), p2(1200, 0);
      for (size_t i = 0; i < p1.size(); i++) p1[i] = char((i * 7 + 1) & 0xff);
      for (size_t i = 0; i < p2.size(); i++) p2[i] = char((i * 7 + 2) & 0xff);
      auto a1 = socks5::ParseAddr("1.2.3.4:53");
      auto a2 = socks5::ParseAddr("example.com:443");
      auto n1 = co_await WritePacket(*w, a1, Span(p1));
      auto n2 = co_await WritePacket(*w, a2, Span(p2));
      EXPECT_TRUE(n1 && *n1 == 40);
      EXPECT_TRUE(n2 && *n2 == 1200);
    }(w));
    EXPECT_EQ(out->Written(), Str(r.Get("client")));

    // The client reads the server's packets: the first read takes the reply.
    auto in = ScriptedConn::Make(io.get_executor(), Str(r.Get("server")), {.chunks = {7, 1, 30}});
    auto pc = std::make_shared<PacketConn>(StreamConn(in, psk, 3));
    RunCo(io, [](std::shared_ptr<PacketConn> pc) -> asio::awaitable<void> {
      std::vector<uint8_t> b(20000);
      auto r1 = co_await pc->ReadFrom(b);
      EXPECT_FALSE(r1.ec) << r1.ec.message();
      EXPECT_EQ(r1.from.String(), "1.2.3.4:53");
      EXPECT_EQ(r1.n, 40u);
      EXPECT_EQ(b[1], uint8_t(10));
      auto r2 = co_await pc->ReadFrom(b);
      EXPECT_FALSE(r2.ec) << r2.ec.message();
      EXPECT_EQ(r2.from.String(), "[2001:db8::1]:5353");
      EXPECT_EQ(r2.n, 16374u - 12);
    }(pc));
    return;
  }
  FAIL() << "no udp record";
}

// A client stream over the server's reply bytes, written by our server side.
SnellPtr ClientOver(asio::io_context& io, int version, const std::string& serverPlain) {
  static const std::string psk = "k";
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto srv = ServerStreamConn(out, Span(psk), version);
  RunCo(io, [](SnellPtr s, std::string b) -> asio::awaitable<void> {
    auto w = co_await s->Write(Span(b));
    EXPECT_FALSE(w.ec);
  }(srv, serverPlain));
  return StreamConn(ScriptedConn::Make(io.get_executor(), out->Written()), Span(psk), version);
}

TEST(SnellReplyTest, Replies) {
  asio::io_context io;
  struct Case {
    std::string plain;
    std::string err;  // of ReadReply
    std::string rest;  // what Read gives afterwards
  };
  const std::vector<Case> cases = {
      {std::string("\0data", 5), "", "data"},
      {"\x01", "command not support", ""},
      {std::string("\x02\x07\x00", 3), "server reported code: 7, message: ", ""},
      {std::string("\x02\x09\x04oops", 7) + "more", "server reported code: 9, message: oops", "more"},
  };
  for (int version : {1, 3, 4}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(version);
      SCOPED_TRACE(tc.err);
      auto c = ClientOver(io, version, tc.plain);
      Error e = RunCo(io, c->ReadReply());
      EXPECT_EQ(e ? e.Message() : "", tc.err);
      if (tc.rest.empty()) continue;
      // The reply stays consumed after an error: Read goes to the stream.
      std::vector<uint8_t> b(16);
      auto r = RunCo(io, c->Read(b));
      EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), tc.rest);
    }
  }
  // Read consumes the reply itself and fails with an error reply.
  auto c = ClientOver(io, 3, "\x01");
  std::vector<uint8_t> b(16);
  auto r = RunCo(io, c->Read(b));
  EXPECT_EQ(Text(r.ec), "command not support");
}

TEST(SnellHeaderTest, CommandsAndUdpHeader) {
  asio::io_context io;
  struct Case {
    int version;
    bool reuse;
    uint8_t cmd;
  };
  for (const auto& tc : std::vector<Case>{{1, false, 1}, {1, true, 5}, {2, false, 5}, {3, true, 5}, {4, false, 1}}) {
    auto out = ScriptedConn::Make(io.get_executor(), "");
    Error e = RunCo(io, WriteHeaderWithReuse(*out, "a.b", 0x1F90, tc.version, tc.reuse));
    EXPECT_FALSE(e);
    EXPECT_EQ(out->Written(), std::string("\x01") + char(tc.cmd) + std::string("\x00\x03" "a.b\x1f\x90", 7)) << tc.version;
  }
  // A host the one-byte length cannot hold goes nowhere.
  auto out = ScriptedConn::Make(io.get_executor(), "");
  Error e = RunCo(io, WriteHeaderWithReuse(*out, std::string(256, 'h'), 80, 3, false));
  EXPECT_EQ(e.Message(), "snell host too long: 256 bytes");
  EXPECT_EQ(out->Written(), "");
  Error ok = RunCo(io, WriteHeaderWithReuse(*out, std::string(255, 'h'), 80, 3, false));
  EXPECT_FALSE(ok);
  EXPECT_EQ(out->Written().size(), 4u + 255 + 2);

  for (int version : {1, 2, 3, 4}) {
    auto u = ScriptedConn::Make(io.get_executor(), "");
    Error ue = RunCo(io, WriteUDPHeader(*u, version));
    if (version < 3) {
      EXPECT_EQ(ue.Message(), "unsupport UDP version");
      EXPECT_EQ(u->Written(), "");
    } else {
      EXPECT_FALSE(ue);
      EXPECT_EQ(u->Written(), std::string("\x01\x06\x00", 3));
    }
  }
}

TEST(SnellUdpTest, PacketLimitsAndForms) {
  asio::io_context io;
  struct Case {
    std::string dst;
    size_t largest;
  };
  const std::vector<Case> cases = {{"1.2.3.4:53", 16374}, {"[2001:db8::1]:53", 16362}, {std::string(255, 'd') + ":53", 16124}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.largest);
    auto dst = socks5::ParseAddr(tc.dst);
    ASSERT_FALSE(dst.empty());
    auto out = ScriptedConn::Make(io.get_executor(), "");
    std::vector<uint8_t> p(tc.largest + 1, 0x61);
    auto ok = RunCo(io, WritePacket(*out, dst, std::span(p).first(tc.largest)));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(*ok, tc.largest);  // the payload's length, not the packet's
    EXPECT_EQ(out->Written().size(), 16383u);
    auto big = RunCo(io, WritePacket(*out, dst, p));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "snell UDP payload too large");
    EXPECT_EQ(out->Written().size(), 16383u);
  }
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto one = socks5::ParseAddr("x:7");
  std::string pl = "hi";
  ASSERT_TRUE(RunCo(io, WritePacket(*out, one, Span(pl))));
  EXPECT_EQ(out->Written(), std::string("\x01\x01x\x00\x07hi", 7));
  auto bad = RunCo(io, WritePacket(*out, {}, Span(pl)));
  EXPECT_EQ(bad.error().Message(), "snell UDP address too large");
  const uint8_t shortV4[] = {1, 1, 2, 3};
  auto sh = RunCo(io, WritePacket(*out, shortV4, Span(pl)));
  EXPECT_EQ(sh.error().Message(), "snell UDP address invalid");

  // Responses: IP sources only, and no larger than one chunk.
  auto resp = ScriptedConn::Make(io.get_executor(), "");
  std::vector<uint8_t> big(16383 - 7 + 1, 1);
  auto src = net::Address::UDP({*netip::IPAddr::Parse("::ffff:1.2.3.4"), 53});
  auto r1 = RunCo(io, WritePacketResponse(*resp, src, std::span(big).first(big.size() - 1)));
  ASSERT_TRUE(r1);
  EXPECT_EQ(resp->Written().substr(0, 7), std::string("\x04\x01\x02\x03\x04\x00\x35", 7));
  auto r2 = RunCo(io, WritePacketResponse(*resp, src, big));
  EXPECT_EQ(r2.error().Message(), "snell UDP payload too large");
  auto r3 = RunCo(io, WritePacketResponse(*resp, net::Address::Socks({}, "name", 53), Span(pl)));
  EXPECT_EQ(r3.error().Message(), "snell UDP response address invalid");
}

TEST(SnellUdpTest, ParseUDPRequest) {
  struct Case {
    std::string pkt;
    std::string err;
    std::string host{}, ip{}, payload{};
    uint16_t port = 0;
  };
  const std::string v6mapped = std::string("\x01\x00\x06", 3) + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04" + std::string("\x00\x35", 2) + "p";
  const std::vector<Case> cases = {
      {std::string("\x01", 1), "snell invalid UDP request"},
      {std::string("\x02\x00\x04", 3), "snell invalid UDP request"},
      {std::string("\x01\x03" "abc\x00\x35", 7), "snell invalid UDP domain request"},
      {std::string("\x01\x03" "abc\x00\x35" "x", 8), "", "abc", "", "x", 53},
      {std::string("\x01\x00", 2), "snell invalid UDP IP request"},
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00", 8), "snell invalid UDP IPv4 request"},
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", 9), "", "", "1.2.3.4", "", 53},
      {std::string("\x01\x00\x06", 3) + std::string(17, '\0'), "snell invalid UDP IPv6 request"},
      {v6mapped, "", "", "1.2.3.4", "p", 53},
      {std::string("\x01\x00\x05\x00", 4), "snell invalid UDP address type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err + tc.host + tc.ip);
    auto r = ParseUDPRequest(Span(tc.pkt));
    if (!tc.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->host, tc.host);
    EXPECT_EQ(r->ip.IsValid() ? r->ip.String() : "", tc.ip);
    EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), tc.payload);
    EXPECT_EQ(r->port, tc.port);
  }
}

TEST(SnellUdpTest, ReadPacket) {
  asio::io_context io;
  struct Case {
    std::string plain;
    std::string err, from{};
    size_t n = 0;
  };
  const std::vector<Case> cases = {
      {std::string("\x04\x01\x02\x03\x04\x00\x35", 7) + std::string(100, 'z'), "", "1.2.3.4:53", 10},
      {std::string("\x04\x01\x02\x03\x04\x00", 6), "insufficient UDP length"},
      {std::string("\x06", 1) + std::string(17, '\0'), "insufficient UDP length"},
      {std::string("\x05\x00", 2), "ip version invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    // The reply comes first, in a chunk of its own; then the packet.
    auto srvOut = ScriptedConn::Make(io.get_executor(), "");
    auto srv = ServerStreamConn(srvOut, Span(std::string("k")), 3);
    RunCo(io, [](SnellPtr s, std::string pkt) -> asio::awaitable<void> {
      const uint8_t zero = 0;
      co_await s->Write({&zero, 1});
      co_await s->Write(Span(pkt));
    }(srv, tc.plain));
    auto cl = StreamConn(ScriptedConn::Make(io.get_executor(), srvOut->Written()), Span(std::string("k")), 3);
    std::vector<uint8_t> b(10);
    auto r = RunCo(io, ReadPacket(*cl, b));
    if (!tc.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->from.String(), tc.from);
    EXPECT_EQ(r->n, tc.n);
    EXPECT_EQ(std::string(b.begin(), b.end()), std::string(10, 'z'));
  }
}

}  // namespace
}  // namespace veltrane::transport::snell
