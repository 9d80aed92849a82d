#include "core/adapter/outbound/trojan/trojan.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/gun/gun.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::trojan {
namespace {

using veltrane::testing::RunCo;

Result<ProxyAdapterPtr> Build(const yaml::Mapping& m) {
  return testutil::BuildOutbound("trojan", {{"name", "t"}, {"server", "127.0.0.1"}, {"port", 443}, {"password", "pw"}}, m);
}

TEST(TrojanOutboundTest, ConstructionTexts) {
  const yaml::Mapping reality{{"public-key", "k"}};
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  const std::vector<testutil::BuildCase> cases = {
      {"plain", {}, ""},
      {"reality alone, no TLS keys", {{"reality-opts", yaml::Mapping{{"public-key", std::string(43, 'A')}}}}, ""},
      {"reality key refused", {{"reality-opts", reality}}, "invalid REALITY public key"},
      {"shadow-tls and reality", {{"reality-opts", reality}, {"shadow-tls-opts", shadowTLS}},
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"restls, jls and reality",
       {{"reality-opts", reality}, {"restls-opts", yaml::Mapping{{"version-hint", "tls13"}}},
        {"jls-opts", yaml::Mapping{{"username", "u"}, {"password", "p"}}}},
       "security modes are mutually exclusive: Restls, JLS, REALITY"},
      {"empty records configure nothing",
       {{"reality-opts", yaml::Mapping{}}, {"shadow-tls-opts", yaml::Mapping{}}, {"jls-opts", yaml::Mapping{}}}, ""},
      {"jls without username", {{"jls-opts", yaml::Mapping{{"password", "p"}}}}, "jls: username is required"},
      {"jls without password", {{"jls-opts", yaml::Mapping{{"username", "u"}}}}, "jls: password is required"},
      {"ss without password", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"method", "aes-128-gcm"}}}}, "empty password"},
      {"ss with the default method", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}}}}, ""},
      {"ss method in lower case", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}, {"method", "aes-128-gcm"}}}}, ""},
      {"ss disabled ignores its keys", {{"ss-opts", yaml::Mapping{{"enabled", false}, {"method", "nope"}}}}, ""},
      {"ss unknown method", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}, {"method", "nope"}}}},
       "cipher not supported"},
      {"grpc", {{"network", "grpc"}, {"grpc-opts", yaml::Mapping{{"grpc-service-name", "svc"}}}}, ""},
  };
  testutil::ExpectBuilds(cases, Build, constant::AdapterType::kTrojan);
}

TEST(TrojanOutboundTest, KeySNIAndALPN) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string sni;
    std::vector<std::string> alpn;
  } cases[] = {
      {"defaults", {}, "127.0.0.1", {"h2", "http/1.1"}},
      {"sni given", {{"sni", "front.example"}}, "front.example", {"h2", "http/1.1"}},
      {"ws", {{"network", "ws"}}, "127.0.0.1", {"http/1.1"}},
      {"alpn given", {{"network", "ws"}, {"alpn", yaml::Sequence{yaml::Value("h2")}}}, "127.0.0.1", {"h2"}},
      {"empty alpn list", {{"alpn", yaml::Sequence{}}}, "127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto t = std::dynamic_pointer_cast<Trojan>(*a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Option().SNI, c.sni);
    EXPECT_EQ(std::string(t->Key().begin(), t->Key().end()), "bebeef056d2fc0c96fbdd3372c8b766a0d3b5bac45cc56a4f15235cd");
    EXPECT_EQ(t->TLSRecord().Host, c.sni);
    EXPECT_EQ(t->TLSRecord().NextProtos.value_or(std::vector<std::string>{}), c.alpn);
  }
}

// What a Trojan server sees inside the TLS: the header with command 3 and
// the destination, then the datagram framing both ways.
TEST(TrojanOutboundTest, DatagramsInsideTLS) {
  asio::io_context io;
  auto leaf = tls::testcerts::MakeLeaf("port.example", {"port.example"}, nullptr);
  auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto scfg = std::make_shared<tls::Config>();
  scfg->Certificates.push_back(*cert);
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  transport::trojan::Header seen;
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto raw = co_await (*lis)->Accept();
    if (!raw) co_return;
    auto t = co_await tls::AcceptContext(Context::Background(), *raw, scfg);
    if (!t) co_return;
    auto h = co_await transport::trojan::ReadHeader(**t);
    if (!h) co_return;
    seen = *h;
    auto pc = transport::trojan::NewPacketConn(*t, true);
    std::vector<uint8_t> b(64);
    auto r = co_await pc->ReadFrom(b);
    got.assign(b.begin(), b.begin() + long(r.n));
    const std::string pong = "pong";
    const auto from = net::Address::UDP({netip::IPAddr::V4(192, 0, 2, 9), 5353});
    co_await pc->WriteTo({reinterpret_cast<const uint8_t*>(pong.data()), pong.size()}, from);
  }, asio::detached);

  auto a = Build({{"port", int(port)}, {"sni", "port.example"}, {"skip-cert-verify", true}, {"udp", true}});
  ASSERT_TRUE(a) << a.error().Message();
  auto m = testutil::Dest("198.51.100.7:53");
  m->NetWork = constant::NetWork::kUDP;
  auto pc = RunCo(io, (*a)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  const std::string ping = "ping";
  EXPECT_FALSE(RunCo(io, (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                         net::Address::UDP({netip::IPAddr::V4(198, 51, 100, 7), 53}))));
  std::vector<uint8_t> b(64);
  auto r = RunCo(io, (*pc)->ReadFrom(b));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), "pong");
  EXPECT_EQ(r.from, net::Address::UDP({netip::IPAddr::V4(192, 0, 2, 9), 5353}));
  EXPECT_EQ(seen.command, transport::trojan::CommandUDP);
  EXPECT_EQ(transport::socks5::String(seen.addr), "198.51.100.7:53");
  EXPECT_EQ(std::string(seen.key.begin(), seen.key.end()), "bebeef056d2fc0c96fbdd3372c8b766a0d3b5bac45cc56a4f15235cd");
  EXPECT_EQ(got, "ping");
  (*pc)->Close();
}

TEST(TrojanOutboundTest, DialFailuresKeepTheirCause) {
  asio::io_context io;
  // A server that hangs up at once: the TLS handshake fails inside the wrapping.
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*lis)->Accept();
    if (c) (*c)->Close();
  }, asio::detached);
  auto a = Build({{"port", int(port)}, {"skip-cert-verify", true}});
  ASSERT_TRUE(a);
  auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
  ASSERT_FALSE(r);
  const std::string prefix = "127.0.0.1:" + std::to_string(port) + " connect error: ";
  EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), prefix.size());
  // A name the address cannot carry fails before any dial.
  auto longName = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest(std::string(256, 'a') + ":80")));
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().Message().find("connect error"), std::string::npos) << longName.error().Message();
}

// network grpc: TLS with ALPN h2 inside the gRPC client, the Trojan header
// in the gun stream; two dials share the one default HTTP/2 connection.
TEST(TrojanOutboundTest, GrpcStreamsShareOneConnection) {
  asio::io_context io;
  auto leaf = tls::testcerts::MakeLeaf("grpc.example", {"grpc.example"}, nullptr);
  auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto scfg = std::make_shared<tls::Config>();
  scfg->Certificates.push_back(*cert);
  scfg->NextProtos = {"h2"};
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  int accepted = 0;
  std::vector<std::string> dests, authorities;
  std::vector<http2::SessionPtr> sessions;
  auto handler = transport::gun::NewServerHandler("svc", nullptr, [&](net::ConnPtr c) -> asio::awaitable<void> {
    auto h = co_await transport::trojan::ReadHeader(*c);
    if (!h) co_return;
    dests.push_back(transport::socks5::String(h->addr));
    const std::string reply = "reply " + dests.back();
    co_await c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  });
  auto wrapped = [&, handler](http2::StreamPtr s) -> asio::awaitable<void> {
    authorities.push_back(s->Request().authority);
    co_await handler(s);
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto raw = co_await (*lis)->Accept();
      if (!raw) co_return;
      accepted++;
      auto t = co_await tls::AcceptContext(Context::Background(), *raw, scfg);
      if (!t) continue;
      sessions.push_back(http2::Session::Server(*t, {}, wrapped));
    }
  }, asio::detached);

  auto a = Build({{"port", int(port)}, {"sni", "grpc.example"}, {"skip-cert-verify", true}, {"network", "grpc"},
                  {"grpc-opts", yaml::Mapping{{"grpc-service-name", "svc"}}}});
  ASSERT_TRUE(a) << a.error().Message();
  for (const char* dest : {"example.com:80", "example.org:443"}) {
    auto c = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest(dest)));
    ASSERT_TRUE(c) << c.error().Message();
    // A stream read may return part of a message: read until the reply is whole.
    const std::string want = std::string("reply ") + dest;
    std::string got;
    while (got.size() < want.size()) {
      std::vector<uint8_t> b(64);
      auto r = RunCo(io, (*c)->Read(b));
      ASSERT_FALSE(r.ec) << r.ec.message() << " after " << got;
      got.append(b.begin(), b.begin() + long(r.n));
    }
    EXPECT_EQ(got, want);
    (*c)->Close();
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(dests, (std::vector<std::string>{"example.com:80", "example.org:443"}));
  EXPECT_EQ(authorities, (std::vector<std::string>{"grpc.example", "grpc.example"}));
  EXPECT_FALSE((*a)->Close());
  for (auto& s : sessions) s->Close();
  (*lis)->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::trojan
