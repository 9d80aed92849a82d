#include "core/adapter/outbound/hysteria2/hysteria2.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria2/test_server.h"


#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::hysteria2 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

Result<ProxyAdapterPtr> Make(const yaml::Mapping& rec) {
  return testutil::BuildOutbound("hysteria2", rec, {});
}

yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"name", "hy"}, {"server", "127.0.0.1"}, {"port", 443}, {"password", "pw"}};
  for (const auto& [k, v] : extra) m.Set(k, v);
  return m;
}

TEST(Hysteria2OutboundTest, ConstructionErrors) {
  const std::pair<yaml::Mapping, std::string> cases[] = {
      {Rec({{"obfs", "salamander"}}), "missing obfs password"},
      {Rec({{"obfs", "gecko"}}), "missing obfs password"},
      {Rec({{"obfs", "Salamander"}, {"obfs-password", "x"}}), "unknown obfs type: Salamander"},
      {Rec({{"port", 0}}), "invalid port"},
      {Rec({{"port", 0}, {"ports", "*"}}), "invalid port"},
      {Rec({{"ports", "443"}, {"hop-interval", "5-x"}}), "invalid range: 5-x"},
      {Rec({{"ports", "443"}, {"realm-opts", yaml::Mapping{{"enable", true}}}}),
       "realm and port hopping are mutually exclusive"},
      {Rec({{"obfs", "gecko"}, {"obfs-password", "x"}, {"obfs-min-packet-size", 1300}, {"obfs-max-packet-size", 1200}}),
       "gecko: invalid packet size range"},
      {Rec({{"obfs", "gecko"}, {"obfs-password", "x"}, {"obfs-max-packet-size", 2049}}),
       "gecko: invalid packet size range"},
  };
  for (const auto& [rec, want] : cases) {
    auto a = Make(rec);
    ASSERT_FALSE(a) << want;
    EXPECT_EQ(a.error().Message(), want);
  }
  // Without a hop list the interval is never read.
  EXPECT_TRUE(Make(Rec({{"hop-interval", "5-x"}})));
}

TEST(Hysteria2OutboundTest, HopIntervalsRatesAndDefaults) {
  struct Case {
    std::string interval;
    int64_t min, max;
  };
  for (const auto& c : {Case{"3", 5, 5}, Case{"60-10", 10, 60}, Case{"", 30, 30}, Case{"7-20", 7, 20}}) {
    auto a = Make(Rec({{"port", 0}, {"ports", "443,1000-1002"}, {"hop-interval", c.interval}}));
    ASSERT_TRUE(a) << a.error().Message();
    auto h = std::dynamic_pointer_cast<Hysteria2>(*a);
    EXPECT_EQ(h->HopPorts(), (std::vector<uint16_t>{443, 1000, 1001, 1002}));
    EXPECT_EQ(h->MinHopInterval().count(), c.min) << c.interval;
    EXPECT_EQ(h->MaxHopInterval().count(), c.max) << c.interval;
    EXPECT_EQ(h->Addr(), "127.0.0.1:0");
  }
  auto a = Make(Rec({{"server", "2001:db8::1"}, {"up", "100"}, {"down", "1 Gbps"}}));
  ASSERT_TRUE(a) << a.error().Message();
  auto h = std::dynamic_pointer_cast<Hysteria2>(*a);
  EXPECT_EQ(h->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(h->UpBPS(), 12'500'000u);
  EXPECT_EQ(h->DownBPS(), 125'000'000u);
  EXPECT_EQ(h->Option().UdpMTU, 1197);
  EXPECT_EQ(h->Type(), constant::AdapterType::kHysteria2);
  EXPECT_TRUE(h->SupportUDP());
  EXPECT_FALSE(h->SupportUOT());
  auto t = Make(Rec({{"tfo", true}, {"dialer-proxy", "other"}}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE((*t)->ProxyInfo().TFO);
  EXPECT_EQ((*t)->ProxyInfo().DialerProxy, "other");
  auto w = Make(Rec({{"up", "fast"}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(std::dynamic_pointer_cast<Hysteria2>(*w)->UpBPS(), 0u);
}

// The outbound against the test server: a stream and a fragmented
// datagram to local echoes, with Salamander, and with Gecko over a hop
// list of the server's three ports; a wrong password meets the 404.
TEST(Hysteria2OutboundTest, ThroughTheTestServer) {
  for (bool gecko : {false, true}) {
    SCOPED_TRACE(gecko ? "gecko, hopping" : "salamander");
    asio::io_context io;
    const quic::TLSSettings st = veltrane::testing::QuicCerts().Server();
    transport::hysteria2::testing::TestServerOptions so;
    so.password = "outbound pw";
    if (gecko) {
      so.gecko = {"obfs pw", 0, 0};
      so.ports = {0, 0, 0};
    } else {
      so.salamander = "obfs pw";
    }
    auto server = transport::hysteria2::testing::TestServer::Start(io.get_executor(), st, so);

    auto tcp = veltrane::testing::StartTcpEcho(io);
    auto udp = veltrane::testing::StartUdpEcho(io);

    const int port = server->Addr().Port();
    auto rec = Rec({{"port", port}, {"password", "outbound pw"}, {"obfs", gecko ? "gecko" : "salamander"},
                    {"obfs-password", "obfs pw"}, {"skip-cert-verify", true}, {"up", "50 Mbps"}, {"udp-mtu", 600}});
    if (gecko) {
      const auto ports = server->Ports();
      rec.Set("port", 0);
      rec.Set("ports", fmt::format("{},{}/{}", ports[0], ports[1], ports[2]));
    }
    auto a = Make(rec);
    ASSERT_TRUE(a) << a.error().Message();
    RunCo(io, testutil::ExpectEchoes(**a, tcp->Addr(), udp->LocalAddr(), 2000));
    EXPECT_GE(server->udpFragments(), 4u);  // 2000 bytes at 600 per message
    EXPECT_EQ(server->lastClientRX(), "0");
    EXPECT_FALSE((*a)->Close());

    rec.Set("password", "nope");
    auto wrong = Make(rec);
    ASSERT_TRUE(wrong);
    auto r = RunCo(io, (*wrong)->DialContext(Context::Background(), testutil::Dest(tcp->Addr().String())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "hysteria2: authentication failed, status code: 404");
    (*wrong)->Close();
    server->Close();
    tcp->Close();
    udp->Close();
    io.run_for(100ms);
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::hysteria2
