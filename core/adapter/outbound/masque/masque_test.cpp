#include "core/adapter/outbound/masque/masque.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/base64/base64.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/transport/masque/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::masque {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
namespace tmt = transport::masque::testing;

std::string B64(const std::vector<uint8_t>& b) { return base64::Encode(std::string(b.begin(), b.end())); }

Result<ProxyAdapterPtr> Make(const yaml::Mapping& rec) {
  return testutil::BuildOutbound("masque", rec, {});
}

struct Keys {
  tmt::ECKey client = tmt::ECKey::Make(), server = tmt::ECKey::Make();
};

yaml::Mapping Rec(const Keys& k, std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"name", "mq"},
                  {"server", "127.0.0.1"},
                  {"port", 443},
                  {"private-key", B64(k.client.privateDER)},
                  {"public-key", B64(k.server.publicDER)},
                  {"ip", "172.16.0.2"}};
  for (const auto& [key, v] : extra) m.Set(key, v);
  return m;
}

TEST(MasqueOutboundTest, ConstructionErrors) {
  Keys k;
  auto rsa = [] {
    EVP_PKEY* p = EVP_RSA_gen(2048);
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(p, &out);
    std::vector<uint8_t> der(out, out + n);
    OPENSSL_free(out);
    EVP_PKEY_free(p);
    return der;
  }();
  const std::pair<yaml::Mapping, std::string> cases[] = {
      {Rec(k, {{"handshake-timeout", -1}}), "masque handshake timeout must be non-negative"},
      {Rec(k, {{"ip-stack", yaml::Mapping{{"mode", "system"}}}}),
       "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {Rec(k, {{"ip-stack", yaml::Mapping{{"congestion-controller", "vegas"}}}}),
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
      {Rec(k, {{"public-key", B64(rsa)}}), "failed to assert public key as ECDSA"},
      {Rec(k, {{"private-key", "AAAA"}}), "failed to parse private key: x509: failed to parse EC private key"},
      {Rec(k, {{"ip", ""}}), "missing local address"},
  };
  for (const auto& [rec, want] : cases) {
    auto a = Make(rec);
    ASSERT_FALSE(a) << want;
    EXPECT_EQ(a.error().Message(), want);
  }
  auto bad = Make(Rec(k, {{"ip", "300.1.1.1"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("ip address parse error: ")) << bad.error().Message();

  auto a = Make(Rec(k, {{"network", "H2"}, {"ipv6", "2606:4700::1"}}));
  ASSERT_TRUE(a) << a.error().Message();
  auto m = std::dynamic_pointer_cast<Masque>(*a);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->L4Mode());
  auto p = m->Option().Prefixes();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(0).String(), "172.16.0.2/32");
  EXPECT_EQ(p->at(1).String(), "2606:4700::1/128");
  EXPECT_TRUE((*a)->IsL3Protocol(constant::Metadata{}));
  // L4 proxy mode offers no UDP.
  auto l4 = Make(Rec(k, {{"network", "h3-l4proxy"}, {"udp", true}, {"ip", ""}}));
  ASSERT_TRUE(l4) << l4.error().Message();
  EXPECT_FALSE((*l4)->SupportUDP());
  EXPECT_TRUE(std::dynamic_pointer_cast<Masque>(*l4)->L4Mode());
}

struct Service {
  asio::io_context io;
  Keys keys;
  tmt::Responder responder;
  std::shared_ptr<tmt::TestServer> server;
  explicit Service(int connectStatus = 200) {
    tmt::TestServerOptions o;
    o.serverKey = keys.server;
    o.enrolled = keys.client.publicDER;
    o.connectStatus = connectStatus;
    o.onPacket = responder.Handler();
    server = tmt::TestServer::Start(io.get_executor(), o);
  }
  ~Service() {
    server->Close();
    io.run_for(100ms);
  }
};

// h3-l4proxy: a stream per TCP connection; 403 is refused with its status.
TEST(MasqueOutboundTest, L4ProxyMode) {
  Service s;
  auto echo = veltrane::testing::StartTcpEcho(s.io);
  auto a = Make(Rec(s.keys, {{"network", "h3-l4proxy"},
                             {"port", int(s.server->QUICAddr().Port())},
                             {"sni", "masque.test"}}));
  ASSERT_TRUE(a) << a.error().Message();
  RunCo(s.io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*a)->DialContext(Context::Background(), testutil::Dest(echo->Addr().String()));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    const std::string ping = "through masque";
    co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
    std::vector<uint8_t> b(ping.size());
    EXPECT_FALSE(co_await net::ReadFull(**c, b));
    EXPECT_EQ(std::string(b.begin(), b.end()), ping);
    (*c)->Close();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    auto pc = co_await (*a)->ListenPacketContext(Context::Background(), m);
    EXPECT_FALSE(pc);
    if (!pc) {
      EXPECT_EQ(pc.error().Message(), "masque L4 proxy mode is not supported for UDP");
    }
  }());
  (*a)->Close();
  echo->Close();

  Service refusing(403);
  auto b = Make(Rec(refusing.keys, {{"network", "h3-l4proxy"}, {"port", int(refusing.server->QUICAddr().Port())}}));
  ASSERT_TRUE(b);
  auto r = RunCo(refusing.io, (*b)->DialContext(Context::Background(), testutil::Dest("127.0.0.1:9")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CONNECT rejected with status 403");
  (*b)->Close();
}

// CONNECT-IP: UDP through the IP stack and the tunnel, over HTTP/3 and
// HTTP/2; two first uses at once make one tunnel.
TEST(MasqueOutboundTest, ConnectIPCarriesUDP) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    Service s;
    auto rec = Rec(s.keys, {{"udp", true}, {"uri", "https://masque.test/connect-ip"}, {"sni", "masque.test"}});
    rec.Set("port", int(h2 ? s.server->TCPAddr().Port() : s.server->QUICAddr().Port()));
    if (h2) rec.Set("network", "h2");
    auto a = Make(rec);
    ASSERT_TRUE(a) << a.error().Message();
    auto m = std::dynamic_pointer_cast<Masque>(*a);
    std::optional<Result<constant::PacketConnPtr>> p1, p2;
    auto open = [&](std::optional<Result<constant::PacketConnPtr>>& dst) {
      asio::co_spawn(
          s.io,
          [](ProxyAdapterPtr a, std::optional<Result<constant::PacketConnPtr>>& dst) -> asio::awaitable<void> {
            auto md = std::make_shared<constant::Metadata>();
            md->NetWork = constant::NetWork::kUDP;
            EXPECT_FALSE(md->SetRemoteAddress("10.0.0.1:7"));
            dst.emplace(co_await a->ListenPacketContext(Context::Background(), md));
          }(*a, dst),
          asio::detached);
    };
    open(p1);
    open(p2);
    for (int i = 0; i < 500 && !(p1 && p2); i++) s.io.run_for(10ms);
    ASSERT_TRUE(p1 && p2);
    ASSERT_TRUE(*p1) << p1->error().Message();
    ASSERT_TRUE(*p2) << p2->error().Message();
    EXPECT_EQ(m->Starts(), 1u);
    EXPECT_TRUE(m->Running());
    RunCo(s.io, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> out{'h', 'i'}, in(64);
      const auto to = net::Address::UDP({*netip::IPAddr::Parse("10.0.0.1"), 7});
      EXPECT_FALSE(co_await (**p1)->WriteTo(out, to));
      (**p1)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await (**p1)->ReadFrom(in);
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(in.begin(), in.begin() + long(r.n)), "hi");
      EXPECT_EQ(r.from.String(), "10.0.0.1:7");
    }());
    (**p1)->Close();
    (**p2)->Close();
    EXPECT_EQ(s.server->tunnels.load(), 1);
    EXPECT_EQ(s.server->lastAuthority(), h2 ? "masque.test:443" : "masque.test");
    {
      std::lock_guard lk(s.responder.mu);
      ASSERT_FALSE(s.responder.seen.empty());
      EXPECT_EQ(s.responder.seen[0].first, 63);  // the stack's TTL 64, lowered once
      EXPECT_TRUE(s.responder.seen[0].second);
    }
    (*a)->Close();
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::masque
