#include "core/adapter/outbound/anytls/anytls.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/transport/anytls/test_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::anytls {
namespace {

using veltrane::testing::RunCo;
using transport::anytls::testutil::TestServer;

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "a"}, {"server", "127.0.0.1"}, {"port", 443}, {"password", "pw"}};
  return testutil::BuildOutbound("anytls", std::move(base), m);
}

std::shared_ptr<AnyTLS> BuildAnyTLS(yaml::Mapping m) {
  auto a = Build(std::move(m));
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::dynamic_pointer_cast<AnyTLS>(*a) : nullptr;
}

TEST(AnyTLSOutboundTest, Construction) {
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  const yaml::Mapping jls{{"username", "u"}, {"password", "p"}};
  const std::vector<testutil::BuildCase> cases = {
      {"plain", {}, ""},
      {"shadow-tls and jls", {{"shadow-tls-opts", shadowTLS}, {"jls-opts", jls}},
       "security modes are mutually exclusive: ShadowTLS, JLS"},
      {"jls without username", {{"jls-opts", yaml::Mapping{{"password", "p"}}}}, "jls: username is required"},
      {"jls without password", {{"jls-opts", yaml::Mapping{{"username", "u"}}}}, "jls: password is required"},
      {"jls alone", {{"jls-opts", jls}}, ""},
  };
  testutil::ExpectBuilds(cases, Build, constant::AdapterType::kAnyTLS, [](constant::ProxyAdapter& a) {
    EXPECT_FALSE(a.SupportUDP());
    a.Close();
  });
  // The TLS record: sni, else the server; alpn as given; udp as given.
  auto a = BuildAnyTLS({{"sni", "front.example"}, {"alpn", yaml::Sequence{yaml::Value("h2")}}, {"udp", true},
                        {"idle-session-timeout", 3}, {"idle-session-check-interval", 60}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TLSRecord().Host, "front.example");
  EXPECT_EQ(a->TLSRecord().NextProtos.value_or(std::vector<std::string>{}), std::vector<std::string>{"h2"});
  EXPECT_TRUE(a->SupportUDP());
  EXPECT_EQ(a->Client()->Pool()->Options().idleSessionTimeout, std::chrono::seconds(30));
  EXPECT_EQ(a->Client()->Pool()->Options().idleSessionCheckInterval, std::chrono::seconds(60));
  a->Close();
  a = BuildAnyTLS({});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TLSRecord().Host, "127.0.0.1");
  a->Close();
}

// A TCP echo on loopback: the target the test server dials.
struct Echo {
  explicit Echo(asio::io_context& io) {
    auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!lis) return;
    lis_ = *lis;
    asio::co_spawn(io, [l = lis_]() -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        asio::co_spawn(l->Acceptor().get_executor(), [c = *c]() -> asio::awaitable<void> {
          std::vector<uint8_t> b(4096);
          for (;;) {
            auto r = co_await c->Read(b);
            if (r.ec) break;
            if (auto awaited = co_await c->Write({b.data(), r.n}); awaited.ec) break;
          }
          c->Close();
        }, asio::detached);
      }
    }, asio::detached);
  }
  ~Echo() {
    if (lis_) lis_->Close();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(lis_->Addr().Port()); }
  std::shared_ptr<net::TcpListener> lis_;
};

std::string Roundtrip(asio::io_context& io, const constant::ConnPtr& c, const std::string& text) {
  auto w = RunCo(io, c->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  if (w.ec) return "write: " + w.ec.message();
  std::string got;
  std::vector<uint8_t> b(256);
  while (got.size() < text.size()) {
    auto r = RunCo(io, c->Read(b));
    if (r.ec) return "read: " + r.ec.message();
    got.append(b.begin(), b.begin() + long(r.n));
  }
  return got;
}

TEST(AnyTLSOutboundTest, StreamsReuseSessions) {
  asio::io_context io;
  TestServer server(io, {"pw"});
  Echo echo(io);
  auto a = BuildAnyTLS({{"port", int(server.Port())}, {"sni", "anytls.example"}, {"skip-cert-verify", true}});
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; i++) {
    auto c = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(Roundtrip(io, *c, "round " + std::to_string(i)), "round " + std::to_string(i));
    (*c)->Close();
    io.poll();
  }
  EXPECT_EQ(server.handshakes, 1);
  // Two streams open at once need two sessions; then both are idle.
  auto c1 = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
  auto c2 = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(Roundtrip(io, *c1, "one"), "one");
  EXPECT_EQ(Roundtrip(io, *c2, "two"), "two");
  EXPECT_EQ(server.handshakes, 2);
  (*c1)->Close();
  (*c2)->Close();
  io.poll();
  EXPECT_EQ(a->Client()->Pool()->IdleSeqs(), (std::vector<uint64_t>{2, 1}));
  // A target the server refuses: the stream's reads say why.
  auto refused = RunCo(io, a->DialContext(Context::Background(), testutil::Dest("example.com:80")));
  ASSERT_TRUE(refused);
  std::vector<uint8_t> b(16);
  auto r = RunCo(io, (*refused)->Read(b));
  EXPECT_EQ(r.ec.message(), "remote: only IP targets here");
  (*refused)->Close();
  EXPECT_EQ(server.dests.back(), "example.com:80");
  // After Close no stream can be made.
  EXPECT_FALSE(a->Close());
  auto late = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "io: read/write on closed pipe");
  server.Close();
  io.poll();
}

TEST(AnyTLSOutboundTest, DisableReuseAndWrongPassword) {
  asio::io_context io;
  TestServer server(io, {"pw"});
  Echo echo(io);
  auto a = BuildAnyTLS({{"port", int(server.Port())}, {"skip-cert-verify", true}, {"disable-reuse", true}});
  ASSERT_TRUE(a);
  for (int i = 0; i < 2; i++) {
    auto c = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(Roundtrip(io, *c, "x"), "x");
    (*c)->Close();
    io.poll();
  }
  EXPECT_EQ(server.handshakes, 2);
  EXPECT_EQ(a->Client()->Pool()->NumSessions(), 0u);
  a->Close();
  // A password the server does not know: the server hangs up unanswered.
  auto wrong = BuildAnyTLS({{"port", int(server.Port())}, {"skip-cert-verify", true}, {"password", "other"}});
  ASSERT_TRUE(wrong);
  auto c = RunCo(io, wrong->DialContext(Context::Background(), testutil::Dest(echo.Addr())));
  ASSERT_TRUE(c);
  std::vector<uint8_t> b(16);
  auto r = RunCo(io, (*c)->Read(b));
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(server.handshakes, 2);
  wrong->Close();
  server.Close();
  io.poll();
}

TEST(AnyTLSOutboundTest, DatagramsOverUDPOverTCP) {
  asio::io_context io;
  TestServer server(io, {"pw"});
  auto echo = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo);
  auto echoSock = *echo;
  asio::co_spawn(io, [echoSock]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await echoSock->ReadFrom(b);
      if (r.ec) co_return;
      co_await echoSock->WriteTo({b.data(), r.n}, r.from);
    }
  }, asio::detached);
  const auto echoAddr = echoSock->LocalAddr();
  auto a = BuildAnyTLS({{"port", int(server.Port())}, {"skip-cert-verify", true}, {"udp", true}});
  ASSERT_TRUE(a);
  auto m = testutil::Dest("127.0.0.1:" + std::to_string(echoAddr.Port()));
  m->NetWork = constant::NetWork::kUDP;
  auto pc = RunCo(io, a->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  // The stream to the magic name carries nothing before the first datagram.
  io.poll();
  ASSERT_EQ(server.dests.size(), 1u);
  EXPECT_EQ(server.dests[0], std::string(transport::uot::kMagicAddress) + ":0");
  for (const std::string ping : {"ping", "second datagram"}) {
    EXPECT_FALSE(RunCo(io, (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                           net::Address::UDP(echoAddr.AddrPort()))));
    std::vector<uint8_t> b(64);
    auto r = RunCo(io, (*pc)->ReadFrom(b));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), ping);
    EXPECT_EQ(r.from.AddrPort(), echoAddr.AddrPort());
  }
  (*pc)->Close();
  echoSock->Close();
  a->Close();
  server.Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::anytls
