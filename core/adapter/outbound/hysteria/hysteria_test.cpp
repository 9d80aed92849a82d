#include "core/adapter/outbound/hysteria/hysteria.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/base64/base64.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria/test_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::hysteria {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

Result<ProxyAdapterPtr> Make(const yaml::Mapping& rec) {
  return testutil::BuildOutbound("hysteria", rec, {});
}

yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"name", "hy"}, {"server", "127.0.0.1"}, {"port", 443}, {"up", "10 Mbps"}, {"down", "100 Mbps"}};
  for (const auto& [k, v] : extra) m.Set(k, v);
  return m;
}

std::shared_ptr<Hysteria> As(const Result<ProxyAdapterPtr>& a) { return std::dynamic_pointer_cast<Hysteria>(*a); }

TEST(HysteriaOutboundTest, DefaultsWrittenBack) {
  auto a = Make(Rec({}));
  ASSERT_TRUE(a) << a.error().Message();
  auto h = As(a);
  EXPECT_EQ(h->Option().Protocol, "udp");
  EXPECT_EQ(h->Option().HopInterval, 10);
  const auto& c = h->ClientOptions();
  EXPECT_EQ(c.quic.initialStreamReceiveWindow, 1'572'864u);
  EXPECT_EQ(c.quic.maxStreamReceiveWindow, 15'728'640u);
  EXPECT_EQ(c.quic.initialConnectionReceiveWindow, 6'710'886u);
  EXPECT_EQ(c.quic.maxConnectionReceiveWindow, 67'108'864u);
  EXPECT_EQ(c.quic.keepAlivePeriod, 10s);
  EXPECT_TRUE(c.quic.enableDatagrams);
  EXPECT_EQ(c.tls.alpn, std::vector<std::string>{"hysteria"});
  EXPECT_EQ(c.tls.serverName, "127.0.0.1");
  EXPECT_EQ(c.sendBPS, 1'250'000u);
  EXPECT_EQ(c.recvBPS, 12'500'000u);
  EXPECT_EQ(c.obfuscator, nullptr);
  EXPECT_EQ(h->Type(), constant::AdapterType::kHysteria);
  EXPECT_TRUE(h->SupportUDP());
  EXPECT_FALSE(h->ProxyInfo().TFO);

  auto w = Make(Rec({{"recv-window-conn", 4'194'304}, {"obfs-protocol", "wechat-video"}, {"protocol", "udp"},
                     {"hop-interval", 30}, {"fast-open", true}, {"obfs", "key"}, {"sni", "example.com"},
                     {"server", "2001:db8::1"}}));
  ASSERT_TRUE(w) << w.error().Message();
  auto hw = As(w);
  EXPECT_EQ(hw->ClientOptions().quic.initialStreamReceiveWindow, 4'194'304u);
  EXPECT_EQ(hw->ClientOptions().quic.maxStreamReceiveWindow, 4'194'304u);
  EXPECT_EQ(hw->ClientOptions().quic.initialConnectionReceiveWindow, 6'710'886u);
  EXPECT_EQ(hw->Option().Protocol, "wechat-video");
  EXPECT_EQ(hw->ClientOptions().hopInterval, 30s);
  EXPECT_TRUE(hw->ClientOptions().fastOpen);
  EXPECT_TRUE(hw->ProxyInfo().TFO);
  EXPECT_TRUE(hw->SupportUDP());
  EXPECT_NE(hw->ClientOptions().obfuscator, nullptr);
  EXPECT_EQ(hw->ClientOptions().tls.serverName, "example.com");
  EXPECT_EQ(hw->ClientOptions().serverAddr, "[2001:db8::1]:443");
}

TEST(HysteriaOutboundTest, SpeedsAndAuth) {
  auto a = Make(Rec({{"up", "100 Mbps"}, {"up-speed", 50}, {"down-speed", 8}}));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(As(a)->ClientOptions().sendBPS, 6'250'000u);
  EXPECT_EQ(As(a)->ClientOptions().recvBPS, 1'000'000u);
  const std::pair<yaml::Mapping, std::string> bad[] = {
      {Rec({{"up", "fast"}, {"up-speed", 50}}), "invaild upload speed: fast"},
      {Rec({{"down", "0"}}), "invaild download speed: 0"},
  };
  for (const auto& [rec, want] : bad) {
    auto r = Make(rec);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_FALSE(Make(Rec({{"auth", "not base64!"}})));
  auto both = Make(Rec({{"auth", base64::Encode(std::string_view("raw\x01"))}, {"auth-str", "text"}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(As(both)->ClientOptions().auth, "raw\x01");
  auto str = Make(Rec({{"auth-str", "text"}}));
  ASSERT_TRUE(str);
  EXPECT_EQ(As(str)->ClientOptions().auth, "text");
}

// Errors that only a dial meets: the packet layer and ECH.
TEST(HysteriaOutboundTest, DialErrors) {
  asio::io_context io;
  auto gen = ech::GenECHConfig("example.com");
  ASSERT_TRUE(gen);
  const std::pair<yaml::Mapping, std::string> cases[] = {
      {Rec({{"protocol", "faketcp"}}), "faketcp is not supported on this platform"},
      {Rec({{"protocol", "tcp"}}), "unsupported protocol: tcp"},
      {Rec({{"ports", "5-"}}), "invalid port range"},
      {Rec({{"ech-opts", yaml::Mapping{{"enable", true}, {"config", gen->ConfigList}}}}),
       "ECH is not supported over QUIC"},
  };
  for (const auto& [rec, want] : cases) {
    auto a = Make(rec);
    ASSERT_TRUE(a) << a.error().Message();
    for (int i = 0; i < 2; i++) {
      auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("127.0.0.1:80")));
      ASSERT_FALSE(r) << want;
      EXPECT_EQ(r.error().Message(), want);
    }
    (*a)->Close();
  }
}

// The outbound against the test server with XPlus: a stream and a
// fragmented datagram to local echoes, then a wrong password.
TEST(HysteriaOutboundTest, ThroughTheTestServer) {
  asio::io_context io;
  auto st = veltrane::testing::QuicCerts().Server();
  st.alpn = {"hysteria"};
  transport::hysteria::testing::TestServerOptions so;
  so.auth = "outbound auth";
  so.obfs = "obfs key";
  so.recvBPS = 3'000'000;
  auto server = transport::hysteria::testing::TestServer::Start(io.get_executor(), st, so);
  auto tcp = veltrane::testing::StartTcpEcho(io);
  auto udp = veltrane::testing::StartUdpEcho(io);

  const int port = server->Addr().Port();
  auto a = Make(Rec({{"port", port}, {"auth-str", "outbound auth"}, {"obfs", "obfs key"}, {"skip-cert-verify", true}}));
  ASSERT_TRUE(a) << a.error().Message();
  RunCo(io, testutil::ExpectEchoes(**a, tcp->Addr(), udp->LocalAddr(), 3000));
  EXPECT_GT(server->maxFragCount.load(), 1);
  EXPECT_EQ(server->LastHello().sendBPS, 1'250'000u);
  EXPECT_EQ(server->LastHello().recvBPS, 12'500'000u);
  EXPECT_FALSE((*a)->Close());

  auto wrong = Make(Rec({{"port", port}, {"auth-str", "nope"}, {"obfs", "obfs key"}, {"skip-cert-verify", true}}));
  ASSERT_TRUE(wrong);
  auto r = RunCo(io, (*wrong)->DialContext(Context::Background(), testutil::Dest(tcp->Addr().String())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "auth error: wrong password");
  (*wrong)->Close();
  server->Close();
  tcp->Close();
  udp->Close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::hysteria
