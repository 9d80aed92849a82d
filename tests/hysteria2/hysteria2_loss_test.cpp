// The Hysteria 2 client against the test server through the UDP
// impairment relay at 1 % loss each way: a stream's bytes arrive whole and
// fragmented datagrams arrive whole or not at all, with Salamander, Gecko
// and port hopping (one relay per server port), under Brutal or BBR as the
// rates decide.
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria/conns/udp/hop.h"
#include "core/transport/hysteria2/client.h"
#include "core/transport/hysteria2/test_server.h"
#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace veltrane::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

struct Case {
  std::string name;
  std::string salamander;
  GeckoOptions gecko;
  bool hopping;
  uint64_t up;  // 0: BBR through the hook
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Hysteria2Loss : public ::testing::TestWithParam<Case> {};

boost::asio::ip::udp::endpoint Endpoint(uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

TEST_P(Hysteria2Loss, StreamsAndDatagramsSurvive) {
  const Case& c = GetParam();
  asio::io_context io;
  testing::TestServerOptions so;
  so.salamander = c.salamander;
  so.gecko = c.gecko;
  if (c.hopping) so.ports = {0, 0, 0};
  auto server = testing::TestServer::Start(io.get_executor(), veltrane::testing::QuicCerts().Server(), so);
  auto tcpEcho = veltrane::testing::StartTcpEcho(io);
  auto udpEcho = veltrane::testing::StartUdpEcho(io);

  veltrane::testing::Impairment imp;
  imp.loss = 0.01;
  imp.delay = 5ms;
  std::vector<std::unique_ptr<veltrane::testing::UdpImpairRelay>> relays;
  uint64_t seed = 1;
  for (uint16_t p : server->Ports()) {
    relays.push_back(std::make_unique<veltrane::testing::UdpImpairRelay>(Endpoint(p), imp, imp, seed++));
    relays.back()->FollowClient();
  }

  int hookRuns = 0;
  ClientConfig cfg;
  cfg.auth = "hunter2";
  cfg.sendBPS = c.up;
  cfg.congestionHook = [&](const quic::ConnectionPtr&) { hookRuns++; };
  cfg.dial = [&](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto first = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!first) co_return first.error();
    const auto relay0 = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), relays[0]->Addr().port()});
    net::PacketConnPtr under = *first;
    if (c.hopping) {
      transport::hysteria::HopSettings hs;
      hs.source = relay0;
      for (auto& r : relays) hs.targets.push_back(net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), r->Addr().port()}));
      // Well after the handshake even under load: QUIC takes no new path
      // before its handshake is confirmed.
      hs.minInterval = 150ms;
      hs.maxInterval = 300ms;
      hs.open = [&io]() -> asio::awaitable<Result<net::PacketConnPtr>> {
        auto s = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
        if (!s) co_return s.error();
        co_return net::PacketConnPtr(*s);
      };
      under = transport::hysteria::NewUDPHopPacketConn(under, std::move(hs));
    }
    if (!c.gecko.password.empty()) {
      auto g = NewGeckoPacketConn(under, c.gecko);
      if (!g) co_return g.error();
      under = *g;
    } else if (!c.salamander.empty()) {
      under = NewSalamanderPacketConn(under, c.salamander);
    }
    quic::Config qc;
    qc.enableDatagrams = true;
    co_return co_await quic::Dial(under, relay0, veltrane::testing::QuicCerts().Client(), qc);
  };
  auto client = Client::New(cfg);

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->TCP(Context::Background(), tcpEcho->Addr().String());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s) co_return;
    std::vector<uint8_t> out(256 * 1024), in(out.size());
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 131 + (i >> 11));
    asio::co_spawn(
        io, [](net::ConnPtr s, std::vector<uint8_t> out) -> asio::awaitable<void> { co_await s->Write(out); }(*s, out),
        asio::detached);
    EXPECT_FALSE(co_await net::ReadFull(**s, in));
    EXPECT_TRUE(in == out);
    // With hopping, on until a hop has happened (a fast machine may finish
    // the bulk before the first one).
    std::vector<uint8_t> small(1000, 7), back(1000);
    for (int i = 0; i < 2000 && c.hopping && server->PortsReached() < 2; i++) {
      co_await (*s)->Write(small);
      EXPECT_FALSE(co_await net::ReadFull(**s, back));
    }
    (*s)->Close();

    // 3000 bytes in fragments of at most 1197: the datagrams that come
    // back are whole.
    auto pc = co_await client->UDP(Context::Background());
    EXPECT_TRUE(pc.ok()) << pc.error().Message();
    if (!pc) co_return;
    // A reply may come late or not at all; each one that comes is whole.
    std::set<int> whole;
    std::vector<uint8_t> din(65536);
    for (int i = 0; i < 30; i++) {
      std::vector<uint8_t> d(3000, uint8_t(i));
      co_await (*pc)->WriteTo(d, udpEcho->LocalAddr());
      (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + (i == 29 ? 1000ms : 100ms));
      for (;;) {
        auto r = co_await (*pc)->ReadFrom(din);
        if (r.ec) break;
        EXPECT_EQ(r.n, d.size());
        EXPECT_EQ(std::count(din.begin(), din.begin() + long(r.n), din[0]), long(r.n));
        whole.insert(din[0]);
        if (din[0] == i) break;
      }
    }
    EXPECT_GE(whole.size(), 10u);
    (*pc)->Close();
  }());

  // Brutal at our rate when one is set, else the hook's BBR.
  auto auth = client->LastAuth();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->sendRate, c.up);
  EXPECT_EQ(hookRuns, c.up ? 0 : 1);
  uint64_t lost = 0;
  for (auto& r : relays) lost += r->Up().lost + r->Down().lost;
  EXPECT_GT(lost, 0u);  // the path did lose packets
  if (c.hopping) {
    EXPECT_GE(server->PortsReached(), 2u);
  }
  client->Close("done");
  server->Close();
  tcpEcho->Close();
  udpEcho->Close();
  io.run_for(100ms);
}

INSTANTIATE_TEST_SUITE_P(OnePercent, Hysteria2Loss,
                         ::testing::Values(Case{"SalamanderBrutal", "salt", {}, false, 20'000'000},
                                           Case{"GeckoBBR", "", {"gecko", 0, 0}, false, 0},
                                           Case{"HoppingBrutal", "salt", {}, true, 20'000'000}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace veltrane::transport::hysteria2
