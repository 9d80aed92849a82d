#include "core/common/crypto/vectors_test.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/memory_conn.h"
#include "core/transport/masque/capsule.h"
#include "core/transport/masque/connectip.h"
#include "core/transport/masque/l4client.h"
#include "core/transport/masque/test_server.h"
#include "core/transport/masque/tls.h"
#include "core/transport/masque/uritemplate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrane::transport::masque {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }

std::vector<testvec::Record> Kind(const std::string& kind) {
  std::vector<testvec::Record> out;
  for (auto& r : testvec::LoadFile("tests/vectors/masque/masque_vectors.txt"))
    if (Str(r.Get("kind")) == kind) out.push_back(r);
  return out;
}

TEST(MasqueFixtureTest, CapsulesRoutesDatagramsAndSettings) {
  asio::io_context io;
  auto caps = Kind("capsule");
  ASSERT_EQ(caps.size(), 3u);
  for (auto& r : caps) {
    std::vector<uint8_t> out;
    AppendCapsule(out, kCapsuleDatagram, r.Get("packet"));
    EXPECT_EQ(out, r.Get("wire"));
    veltrane::testing::ScriptedConn::Options opt;
    opt.chunks = {1, 2, 7, 100};
    auto c = veltrane::testing::ScriptedConn::Make(io.get_executor(), Str(r.Get("wire")), opt);
    CapsuleReader reader(*c);
    auto got = RunCo(io, reader.ReadDatagram());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.Get("packet"));
  }
  // Another type is skipped; the DATAGRAM after it is read.
  auto skip = Kind("capsule-skip").at(0);
  auto c = veltrane::testing::ScriptedConn::Make(io.get_executor(), Str(skip.Get("wire")));
  CapsuleReader reader(*c);
  auto got = RunCo(io, reader.ReadDatagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, skip.Get("packet"));

  EXPECT_EQ(RouteAdvertisement(DefaultRoutes()), Kind("routes").at(0).Get("wire"));
  auto dg = Kind("datagram").at(0);
  EXPECT_EQ(DatagramPayload(dg.Get("packet")), dg.Get("wire"));
  auto back = PacketOfDatagram(dg.Get("wire"));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), dg.Get("packet"));
  std::vector<uint8_t> settings;
  for (uint64_t v : {uint64_t{0x33}, uint64_t{1}, kSettingsH3DatagramDraft, uint64_t{1}}) AppendVarint(settings, v);
  EXPECT_EQ(settings, Kind("settings").at(0).Get("wire"));
}

TEST(MasqueFixtureTest, OutgoingIPv4AndTemplates) {
  for (auto& r : Kind("ipv4-out")) {
    auto p = r.Get("in");
    ASSERT_FALSE(PrepareOutgoing(p));
    EXPECT_EQ(p, r.Get("out"));
    const size_t ihl = size_t(p[0] & 15) * 4;
    EXPECT_EQ(IPv4HeaderChecksum(std::span(p).first(ihl)), 0);  // verifies over the whole header
  }
  for (auto& r : Kind("template")) {
    auto vars = TemplateVariables(Str(r.Get("text")));
    ASSERT_TRUE(vars) << Str(r.Get("text")) << ": " << vars.error().Message();
    std::sort(vars->begin(), vars->end());
    vars->erase(std::unique(vars->begin(), vars->end()), vars->end());
    std::string joined;
    for (const auto& v : *vars) joined += (joined.empty() ? "" : ",") + v;
    EXPECT_EQ(joined, Str(r.Get("vars"))) << Str(r.Get("text"));
  }
  for (auto& r : Kind("template-invalid")) {
    auto vars = TemplateVariables(Str(r.Get("text")));
    ASSERT_FALSE(vars) << Str(r.Get("text"));
    EXPECT_TRUE(vars.error().Message().starts_with("connect-ip: invalid URI template")) << vars.error().Message();
  }
}

TEST(MasquePacketTest, ChecksAndRefusals) {
  struct Case {
    std::vector<uint8_t> packet;
    std::string in, out;  // errors; empty: passes
  };
  std::vector<uint8_t> v4(20, 0), v6(40, 0);
  v4[0] = 0x45;
  v4[8] = 64;
  v6[0] = 0x60;
  v6[7] = 64;
  auto with = [](std::vector<uint8_t> p, size_t i, uint8_t b) {
    p[i] = b;
    return p;
  };
  const Case cases[] = {
      {{}, "connect-ip: empty packet", ""},
      {std::vector<uint8_t>(19, 0x45), "connect-ip: malformed datagram: too short", "connect-ip: IPv4 packet too short"},
      {std::vector<uint8_t>(39, 0x60), "connect-ip: malformed datagram: too short", "connect-ip: IPv6 packet too short"},
      {with(v4, 0, 0x55), "connect-ip: unknown IP versions: 5", "connect-ip: unknown IP versions: 5"},
      {with(v4, 8, 1), "", "connect-ip: datagram TTL too small: 1"},
      {with(v6, 7, 0), "", "connect-ip: datagram Hop Limit too small: 0"},
      // A header length below 5 words or beyond the packet cannot be summed.
      {with(v4, 0, 0x44), "", "connect-ip: IPv4 header length 16 does not fit the packet"},
      {with(v4, 0, 0x46), "", "connect-ip: IPv4 header length 24 does not fit the packet"},
      {v4, "", ""},
      {v6, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckIncoming(c.packet).Message(), c.in);
    auto p = c.packet;
    EXPECT_EQ(PrepareOutgoing(p).Message(), c.out);
  }
  // "Packet too big" answers carry checksums that verify and go back to
  // the sender.
  std::vector<uint8_t> big(1500, 0);
  big[0] = 0x45;
  big[8] = 64;
  big[9] = 6;
  for (int i = 0; i < 4; i++) big[12 + i] = uint8_t(10 + i), big[16 + i] = uint8_t(20 + i);
  auto icmp = PacketTooBig(big, 1200);
  ASSERT_EQ(icmp.size(), 20u + 8 + 28);
  EXPECT_EQ(IPv4HeaderChecksum(std::span(icmp).first(20)), 0);
  EXPECT_EQ(IPv4HeaderChecksum(std::span(icmp).subspan(20)), 0);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(icmp[26] << 8 | icmp[27], 1200);
  EXPECT_TRUE(std::equal(icmp.begin() + 16, icmp.begin() + 20, big.begin() + 12));
}

// A self-signed RSA certificate, for the pin's refusal of other key kinds.
std::vector<uint8_t> RSACert() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_pubkey(x, k);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_sign(x, k, EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::vector<uint8_t> der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  EVP_PKEY_free(k);
  return der;
}

TEST(MasqueTLSTest, PinAndGeneratedCertificate) {
  auto a = testing::ECKey::Make(), b = testing::ECKey::Make();
  auto ca = GenerateCert(a.privateDER), cb = GenerateCert(b.privateDER);
  ASSERT_TRUE(ca && cb);
  auto x = tls::ParseCertificate(*ca);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_FALSE(VerifyPinned({*ca}, a.publicDER));
  // Every certificate of the chain must carry the pinned key.
  auto two = VerifyPinned({*ca, *cb}, a.publicDER);
  EXPECT_EQ(two.Message(), "x509: no valid chains built: remote endpoint has a different public key than what we trust");
  auto rsa = VerifyPinned({RSACert(), *cb}, a.publicDER);
  EXPECT_EQ(rsa.Message(),
            "x509: cannot verify signature: algorithm unimplemented\nx509: no valid chains built: remote endpoint has a "
            "different public key than what we trust");
  auto prep = PrepareTlsConfig({a.privateDER, b.publicDER}, "masque.test", false);
  ASSERT_TRUE(prep) << prep.error().Message();
  EXPECT_EQ(prep->quic.alpn, std::vector<std::string>{"h3"});
  EXPECT_TRUE(prep->quic.verifyPeer);
  EXPECT_FALSE(PrepareTlsConfig({a.privateDER, b.publicDER}, "masque.test", true)->quic.verifyPeer);
  auto bad = PrepareTlsConfig({{1, 2, 3}, b.publicDER}, "x", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to generate cert: ")) << bad.error().Message();
}

// The service, a client key it has enrolled, and dials to it.
struct Fixture {
  asio::io_context io;
  testing::ECKey client = testing::ECKey::Make();
  testing::Responder responder;
  std::shared_ptr<testing::TestServer> server;

  explicit Fixture(int status = 200, int connectStatus = 200) {
    testing::TestServerOptions o;
    o.enrolled = client.publicDER;
    o.status = status;
    o.connectStatus = connectStatus;
    o.onPacket = responder.Handler();
    server = testing::TestServer::Start(io.get_executor(), o);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }
  TLSSettings TLS(std::vector<uint8_t> pinned = {}) {
    auto t = PrepareTlsConfig({client.privateDER, pinned.empty() ? server->ServerPublicKey() : pinned}, "masque.test",
                              false);
    EXPECT_TRUE(t);
    return *t;
  }
  asio::awaitable<Result<quic::ConnectionPtr>> Dial(TLSSettings t) {
    auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return pc.error();
    quic::Config qc;
    qc.enableDatagrams = true;
    qc.handshakeIdleTimeout = 3s;
    co_return co_await quic::Dial(*pc, server->QUICAddr(), t.quic, qc);
  }
};

// An ICMP echo request from 10.0.0.2 to 10.0.0.1 with ttl.
std::vector<uint8_t> Ping(uint8_t ttl, size_t size = 64) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = ttl;
  p[9] = 1;
  p[12] = 10, p[15] = 2, p[16] = 10, p[19] = 1;
  p[20] = 8;  // echo request
  for (size_t i = 28; i < size; i++) p[i] = uint8_t(i);
  const uint16_t s = IPv4HeaderChecksum(std::span(p).first(20));
  p[10] = uint8_t(s >> 8);
  p[11] = uint8_t(s);
  return p;
}

asio::awaitable<void> ExpectEcho(IpConn& ip) {
  auto ping = Ping(64);
  auto w = co_await ip.WritePacket(ping);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_TRUE(w.icmp.empty());
  std::vector<uint8_t> in(2048);
  auto n = co_await ip.ReadPacket(in);
  EXPECT_TRUE(n) << n.error().Message();
  if (!n) co_return;
  EXPECT_EQ(*n, 64u);
  EXPECT_EQ(in[20], 0);  // echo reply
  EXPECT_EQ(in[19], 2);  // back to us
}

TEST(MasqueConnectIPTest, OverHTTP3) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto qc = co_await f.Dial(f.TLS());
    EXPECT_TRUE(qc) << qc.error().Message();
    if (!qc) co_return;
    auto t = co_await ConnectTunnel(Context::Background(), *qc, "https://masque.test:4443/.well-known/masque/ip/");
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) co_return;
    co_await ExpectEcho(*t->ip);
    // Above the datagram limit: "packet too big" back, nothing sent.
    auto big = Ping(64, 1500);
    auto w = co_await t->ip->WritePacket(big);
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(w.icmp.empty());
    t->client->Close();
  }());
  EXPECT_TRUE(f.server->settingsOK.load());
  EXPECT_TRUE(f.server->routesOK.load());
  EXPECT_EQ(f.server->lastAuthority(), "masque.test:4443");
  EXPECT_EQ(f.server->lastPath(), "/.well-known/masque/ip/");
  std::lock_guard lk(f.responder.mu);
  ASSERT_GE(f.responder.seen.size(), 1u);
  EXPECT_EQ(f.responder.seen[0].first, 63);  // TTL 64 went out as 63
  EXPECT_TRUE(f.responder.seen[0].second);    // with a checksum that verifies
}

TEST(MasqueConnectIPTest, RefusalsOverHTTP3) {
  {
    Fixture f(204);
    auto r = RunCo(f.io, [&]() -> asio::awaitable<Result<H3Tunnel>> {
      auto qc = co_await f.Dial(f.TLS());
      if (!qc) co_return qc.error();
      co_return co_await ConnectTunnel(Context::Background(), *qc, "https://masque.test/");
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to dial connect-ip: 204 No Content");
  }
  {
    Fixture f(403);
    auto r = RunCo(f.io, [&]() -> asio::awaitable<Result<H3Tunnel>> {
      auto qc = co_await f.Dial(f.TLS());
      if (!qc) co_return qc.error();
      co_return co_await ConnectTunnel(Context::Background(), *qc, "https://masque.test/");
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to dial connect-ip: connect-ip: server responded with 403");
  }
  Fixture f;
  // A template with variables fails before anything is sent.
  auto vars = RunCo(f.io, [&]() -> asio::awaitable<Result<H3Tunnel>> {
    auto qc = co_await f.Dial(f.TLS());
    if (!qc) co_return qc.error();
    co_return co_await ConnectTunnel(Context::Background(), *qc, "https://masque.test/{target}/{ipproto}/");
  }());
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error().Message(), "failed to dial connect-ip: connect-ip: IP flow forwarding not supported");
  EXPECT_EQ(f.server->tunnels.load(), 0);
  // Another pinned key: the handshake fails on the pin.
  auto other = testing::ECKey::Make();
  auto pinned = RunCo(f.io, f.Dial(f.TLS(other.publicDER)));
  EXPECT_FALSE(pinned);
  // A key the service has not enrolled is refused by the service.
  Fixture g;
  g.client = testing::ECKey::Make();
  auto refused = RunCo(g.io, g.Dial(PrepareTlsConfig({g.client.privateDER, g.server->ServerPublicKey()}, "m", false).value()));
  if (refused) {
    auto t = RunCo(g.io, ConnectTunnel(Context::Background(), *refused, "https://masque.test/"));
    EXPECT_FALSE(t);
  }
  EXPECT_GE(g.server->refusedCerts.load(), 1);
}

TEST(MasqueConnectIPTest, OverHTTP2) {
  Fixture f;
  auto tls = f.TLS();
  TLSDial dial = [&](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    auto raw = co_await net::DialTCP(f.io.get_executor(), f.server->TCPAddr().AddrPort());
    if (!raw) co_return raw.error();
    auto c = co_await tls::DialContext(ctx, *raw, tls.tcp);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto t = co_await ConnectTunnelH2(Context::Background(), dial, "https://[2001:db8::1]/masque");
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) co_return;
    co_await ExpectEcho(*t->ip);
    t->session->Close();
  }());
  EXPECT_EQ(f.server->lastAuthority(), "[2001:db8::1]:443");
  std::lock_guard lk(f.responder.mu);
  ASSERT_GE(f.responder.seen.size(), 1u);
  EXPECT_EQ(f.responder.seen[0].first, 63);
  EXPECT_TRUE(f.responder.seen[0].second);
}

TEST(MasqueConnectIPTest, AccessDeniedIsTheCode) {
  using quic::CloseInfo;
  using quic::Errc;
  EXPECT_TRUE(IsAccessDenied(CloseInfo{Errc::transport_error, true, 0x131, ""}));
  EXPECT_TRUE(IsAccessDenied(CloseInfo{Errc::transport_error, true, 0x131, "anything"}));
  EXPECT_FALSE(IsAccessDenied(CloseInfo{Errc::transport_error, false, 0x131, ""}));   // ours
  EXPECT_FALSE(IsAccessDenied(CloseInfo{Errc::transport_error, true, 0x12a, "tls: access denied"}));
  EXPECT_FALSE(IsAccessDenied(CloseInfo{Errc::application_error, true, 0x131, ""}));
}

TEST(MasqueConnectIPTest, Authority) {
  EXPECT_EQ(authorityFromURL("https://masque.test/x"), "masque.test:443");
  EXPECT_EQ(authorityFromURL("https://[2001:db8::1]/x"), "[2001:db8::1]:443");
  EXPECT_EQ(authorityFromURL("https://masque.test:8443/x"), "masque.test:8443");
}

TEST(MasqueL4Test, StreamsShareOneConnection) {
  Fixture f;
  auto echo = veltrane::testing::StartTcpEcho(f.io);
  auto tls = f.TLS();
  auto [runCtx, stop] = Context::WithCancel(Context::Background());
  auto l4 = L4Client::New(
      [&](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> { co_return co_await f.Dial(tls); }, runCtx);
  std::optional<Result<net::ConnPtr>> r1, r2;
  auto start = [&](std::optional<Result<net::ConnPtr>>& dst) {
    asio::co_spawn(
        f.io, [&]() -> asio::awaitable<void> { dst.emplace(co_await l4->DialContext(Context::Background(), "tcp", echo->Addr().String())); },
        asio::detached);
  };
  start(r1);
  start(r2);
  for (int i = 0; i < 500 && !(r1 && r2); i++) f.io.run_for(10ms);
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(*r1) << r1->error().Message();
  ASSERT_TRUE(*r2) << r2->error().Message();
  EXPECT_EQ(l4->Dials(), 1u);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    std::string msg = "through the stream client";
    co_await (**r1)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    std::string got(msg.size(), '\0');
    EXPECT_FALSE(co_await net::ReadFull(***r1, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
  }());
  (**r1)->Close();
  (**r2)->Close();
  EXPECT_EQ(f.server->lastAuthority(), echo->Addr().String());
  // Closed, the next dial makes a new connection; after the run context
  // ended, none is made.
  EXPECT_FALSE(l4->Close());
  auto again = RunCo(f.io, l4->DialContext(Context::Background(), "tcp", echo->Addr().String()));
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Close();
  EXPECT_EQ(l4->Dials(), 2u);
  l4->Close();
  stop();
  auto after = RunCo(f.io, l4->DialContext(Context::Background(), "tcp", echo->Addr().String()));
  EXPECT_FALSE(after);
  EXPECT_EQ(l4->Dials(), 2u);
  echo->Close();
}

TEST(MasqueL4Test, RefusedConnect) {
  Fixture f(200, 403);
  auto tls = f.TLS();
  auto l4 = L4Client::New(
      [&](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> { co_return co_await f.Dial(tls); },
      Context::Background());
  auto r = RunCo(f.io, l4->DialContext(Context::Background(), "tcp", "127.0.0.1:9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CONNECT rejected with status 403");
  EXPECT_FALSE(l4->Close());
  EXPECT_FALSE(L4Client::New(nullptr, Context::Background())->Close());  // nothing made, nothing to close
}

}  // namespace
}  // namespace veltrane::transport::masque
