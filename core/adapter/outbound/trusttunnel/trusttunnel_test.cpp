#include "core/adapter/outbound/trusttunnel/trusttunnel.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/transport/trusttunnel/test_server.h"
#include "core/transport/trusttunnel/test_service.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::trusttunnel {
namespace {

using veltrane::testing::RunCo;
using transport::trusttunnel::testutil::TestServer;

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "t"}, {"server", "127.0.0.1"}, {"port", 443}, {"username", "user"}, {"password", "pw"}};
  return testutil::BuildOutbound("trusttunnel", std::move(base), m);
}

std::shared_ptr<TrustTunnel> BuildTT(yaml::Mapping m) {
  auto a = Build(std::move(m));
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::dynamic_pointer_cast<TrustTunnel>(*a) : nullptr;
}

TEST(TrustTunnelOutboundTest, Construction) {
  const std::vector<testutil::BuildCase> cases = {
      {"plain", {}, ""},
      {"alpn without h2", {{"alpn", yaml::Sequence{yaml::Value("http/1.1")}}}, "require alpn h2"},
      {"quic with h2 only", {{"quic", true}, {"alpn", yaml::Sequence{yaml::Value("h2")}}}, "require alpn h3"},
  };
  testutil::ExpectBuilds(cases, Build, constant::AdapterType::kTrustTunnel, [](constant::ProxyAdapter& a) {
    EXPECT_FALSE(a.SupportUDP());
    a.Close();
  });
  // The client options: sni or the server, the pool defaults only when all
  // three limits are 0, the joined address.
  auto a = BuildTT({{"server", "::1"}, {"udp", true}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ClientOptions().TLSConfig.Host, "::1");
  EXPECT_EQ(a->ClientOptions().Server, "[::1]:443");
  EXPECT_EQ(a->Client()->maxConnections(), 8);
  EXPECT_EQ(a->Client()->minStreams(), 5);
  EXPECT_TRUE(a->SupportUDP());
  a->Close();
  a = BuildTT({{"sni", "front.example"}, {"max-streams", 4}, {"skip-cert-verify", true}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ClientOptions().TLSConfig.Host, "front.example");
  EXPECT_TRUE(a->ClientOptions().TLSConfig.SkipCertVerify);
  EXPECT_EQ(a->Client()->maxConnections(), 0);
  EXPECT_EQ(a->Client()->minStreams(), 0);
  EXPECT_EQ(a->Client()->maxStreams(), 4);
  a->Close();
}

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

// One datagram to 192.0.2.53:53 and its echo with its source.
std::string DatagramRoundtrip(asio::io_context& io, const constant::PacketConnPtr& pc) {
  return RunCo(io, [&]() -> asio::awaitable<std::string> {
    std::string d = "datagram";
    auto to = net::Address::ParseSocks("192.0.2.53:53");
    if (auto ec = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()), to))
      co_return "write: " + ec.message();
    std::vector<uint8_t> b(512);
    auto r = co_await pc->ReadFrom(b);
    if (r.ec) co_return "read: " + r.ec.message();
    co_return std::string(b.begin(), b.begin() + long(r.n)) + " from " + r.from.String();
  }());
}

// Streams and datagrams through the test-side server (an echo for every
// target); a wrong password fails at the first read, unchanged.
TEST(TrustTunnelOutboundTest, StreamsAndDatagrams) {
  asio::io_context io;
  TestServer server(io, "user", "pw");
  auto a = BuildTT({{"port", int(server.Port())}, {"sni", "tt.example"}, {"skip-cert-verify", true}, {"udp", true}});
  ASSERT_TRUE(a);
  auto c = RunCo(io, a->DialContext(Context::Background(), testutil::Dest("192.0.2.9:80")));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Roundtrip(io, *c, "through the outbound"), "through the outbound");
  EXPECT_EQ(server.requests.back().authority, "192.0.2.9:80");

  auto m = testutil::Dest("192.0.2.53:53");
  m->NetWork = constant::NetWork::kUDP;
  auto pc = RunCo(io, a->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(DatagramRoundtrip(io, *pc), "datagram from 192.0.2.53:53");
  EXPECT_EQ(server.requests.back().authority, "_udp2");
  (*c)->Close();
  (*pc)->Close();
  EXPECT_FALSE(a->Close());

  auto wrong = BuildTT({{"port", int(server.Port())}, {"skip-cert-verify", true}, {"password", "other"}});
  auto w = RunCo(io, wrong->DialContext(Context::Background(), testutil::Dest("192.0.2.9:80")));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(Roundtrip(io, *w, "x"), "read: unexpected status code: 407");
  wrong->Close();
  server.Close();
  io.poll();
}

// quic: true speaks HTTP/3 to our server over QUIC, through the
// outbound's own dialer, with the chosen congestion controller.
TEST(TrustTunnelOutboundTest, Http3Tunnels) {
  asio::io_context io;
  namespace tu = transport::trusttunnel::testutil;
  auto handler = std::make_shared<tu::EchoHandler>();
  tu::TestService server(io.get_executor(), handler, {{"user", "pw"}}, true);
  ASSERT_FALSE(server.startErr) << server.startErr.Message();
  auto a = BuildTT({{"port", int(server.Port())}, {"sni", "tt.example"}, {"skip-cert-verify", true}, {"udp", true},
                    {"quic", true}, {"congestion-controller", "bbr"}});
  ASSERT_TRUE(a);
  auto c = RunCo(io, a->DialContext(Context::Background(), testutil::Dest("192.0.2.9:80")));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Roundtrip(io, *c, "over http/3"), "over http/3");
  auto m = testutil::Dest("192.0.2.53:53");
  m->NetWork = constant::NetWork::kUDP;
  auto pc = RunCo(io, a->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(DatagramRoundtrip(io, *pc), "datagram from 192.0.2.53:53");
  ASSERT_EQ(handler->seen.size(), 2u);
  EXPECT_EQ(handler->seen[0].Destination.String(), "192.0.2.9:80");
  (*c)->Close();
  (*pc)->Close();
  a->Close();
  RunCo(io, server.service->Close());
  io.poll();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::trusttunnel
