// Named inbounds: the common frame, the registry and the entries' Listen,
// Address and Close on loopback.
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/tunnel/config.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::listener::inbound {
namespace {

namespace vt = veltrane::testing;

yaml::Mapping Map(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) throw std::runtime_error(v.error().Message());
  return v->AsMapping();
}

Result<InboundListenerPtr> Parse(const std::string& text) { return ParseListener(Map(text)); }

TEST(InboundBase, RawAddress) {
  struct Case {
    std::string listen, port, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "0.0.0.0:0"},
           {"::", "7890", "[::]:7890"},
           {"127.0.0.1", "*", "127.0.0.1:0"},
           {"", "7890-7892,8000", "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:8000"},
           {"", "7892-7890", "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892"},
           {"", "80/80", "0.0.0.0:80,0.0.0.0:80"},
       }) {
    BaseOption o;
    o.NameStr = "n";
    o.Listen = c.listen;
    o.Port = c.port;
    auto b = Base::NewBase(o);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->RawAddress(), c.want) << c.listen << " " << c.port;
    EXPECT_FALSE(o.Listen.empty());
  }
}

TEST(InboundBase, BadListenAndPorts) {
  BaseOption o;
  o.Listen = "localhost";
  EXPECT_FALSE(Base::NewBase(o));
  o.Listen = "";
  std::string many;
  for (int i = 0; i < 28; ++i) many += std::to_string(1000 + i) + ",";
  o.Port = many;  // 29 items: the trailing separator counts
  auto b = Base::NewBase(o);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(utils::ErrIntRanges)) << b.error().Message();
  o.Port = "80,x";
  b = Base::NewBase(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "invalid range: x");
}

TEST(InboundBase, AuthStores) {
  EXPECT_EQ(GetAuthStore(std::nullopt), GlobalAuthStore());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), EmptyAuthStore());
  auto s = GetAuthStore(std::vector<AuthUser>{{"a", "1"}, {"a", "2"}});
  ASSERT_TRUE(s->Authenticator());
  EXPECT_TRUE(s->Authenticator()->Verify("a", "2"));
  EXPECT_FALSE(s->Authenticator()->Verify("a", "1"));
  EXPECT_EQ(s->Authenticator()->Users(), (std::vector<std::string>{"a", "a"}));
  EmptyAuthStore()->SetAuthenticator(s->Authenticator());
  EXPECT_FALSE(EmptyAuthStore()->Authenticator());
}

TEST(InboundRegistry, Errors) {
  EXPECT_EQ(Parse("name: a\n").error().Message(), "missing type");
  EXPECT_EQ(Parse("type: 5\nname: a\n").error().Message(), "missing type");
  EXPECT_EQ(Parse("type: Socks\nname: a\n").error().Message(), "unsupport proxy type: Socks");
  EXPECT_FALSE(Parse("type: socks\nport: 1\n"));  // name is required
  EXPECT_FALSE(Parse("type: socks\nname: a\nlisten: example.com\n"));
}

TEST(InboundRegistry, EqualRule) {
  auto cfg = [](const std::string& text) { return (*Parse(text))->Config(); };
  auto a = cfg("type: socks\nname: a\nport: 1080\nusers: [{username: u, password: p}]\n");
  auto reordered = cfg("users: [{username: u, password: p}]\nport: '1080'\nname: a\ntype: socks\n");
  auto withListen = cfg("type: socks\nname: a\nlisten: 0.0.0.0\nport: 1080\nusers: [{username: u, password: p}]\n");
  auto asMixed = cfg("type: mixed\nname: a\nport: 1080\nusers: [{username: u, password: p}]\n");
  auto noUDP = cfg("type: socks\nname: a\nport: 1080\nudp: false\nusers: [{username: u, password: p}]\n");
  auto rule = cfg("type: socks\nname: a\nport: 1080\nrule: r\nusers: [{username: u, password: p}]\n");
  EXPECT_TRUE(a->Equal(*reordered));
  EXPECT_TRUE(a->Equal(*withListen));
  EXPECT_TRUE(a->Equal(*asMixed));
  EXPECT_FALSE(a->Equal(*noUDP));
  EXPECT_FALSE(a->Equal(*rule));
  auto t1 = cfg("type: tunnel\nname: t\nnetwork: [tcp, udp]\ntarget: 1.2.3.4:53\n");
  auto t2 = cfg("type: tunnel\nname: t\nnetwork: [udp, tcp]\ntarget: 1.2.3.4:53\n");
  EXPECT_FALSE(t1->Equal(*t2));
  auto http = cfg("type: http\nname: h\nusers: []\n");
  auto httpNone = cfg("type: http\nname: h\n");
  EXPECT_FALSE(http->Equal(*httpNone));  // an empty list is not an absent one
}

TEST(InboundEntries, SocksListensOnEveryPort) {
  const uint16_t p1 = vt::FreePort(), p2 = vt::FreePort();
  auto in = Parse("type: socks\nname: s\nlisten: 127.0.0.1\nport: " + std::to_string(p1) + "," + std::to_string(p2) +
                  "\n");
  ASSERT_TRUE(in) << in.error().Message();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  ASSERT_FALSE((*in)->Listen(tunnel));
  EXPECT_EQ((*in)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  EXPECT_TRUE(vt::WaitForPort(p1));
  EXPECT_FALSE((*in)->Close());
}

// Every part is closed; each one that fails is named with its kind and
// address (here the second close, whose sockets are gone already).
TEST(InboundEntries, MixedCloseNamesEachPartThatFails) {
  const uint16_t p = vt::FreePort();
  auto in = Parse("type: mixed\nname: m\nlisten: 127.0.0.1\nport: " + std::to_string(p) + "\n");
  ASSERT_TRUE(in) << in.error().Message();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  ASSERT_FALSE((*in)->Listen(tunnel));
  EXPECT_FALSE((*in)->Close());
  EXPECT_FALSE(vt::WaitForPort(p, std::chrono::milliseconds(200)));
  const auto err = (*in)->Close();
  const std::string at = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(err.Message(), "close tcp listener " + at + " err: use of closed network connection\nclose udp listener " +
                               at + " err: use of closed network connection");
  EXPECT_TRUE(err.Is(NetErrc::closed));
}

TEST(InboundEntries, TunnelAddressesAndNetworks) {
  const uint16_t p1 = vt::FreePort(), p2 = vt::FreePort();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto in = Parse("type: tunnel\nname: t\nlisten: 127.0.0.1\nport: " + std::to_string(p1) + "/" + std::to_string(p2) +
                  "\nnetwork: [tcp, udp]\ntarget: 127.0.0.1:9\n");
  ASSERT_TRUE(in);
  ASSERT_FALSE((*in)->Listen(tunnel));
  const std::string a1 = "127.0.0.1:" + std::to_string(p1), a2 = "127.0.0.1:" + std::to_string(p2);
  EXPECT_EQ((*in)->Address(), "tcp://" + a1 + ",tcp://" + a2 + ",udp://" + a1 + ",udp://" + a2);
  EXPECT_FALSE((*in)->Close());

  auto upper = Parse("type: tunnel\nname: t\nlisten: 127.0.0.1\nport: " + std::to_string(p1) +
                     "\nnetwork: [TCP]\ntarget: 127.0.0.1:9\n");
  ASSERT_TRUE(upper);
  EXPECT_FALSE((*upper)->Listen(tunnel));
  EXPECT_EQ((*upper)->Address(), "");

  auto noPort = Parse("type: tunnel\nname: t\nlisten: 127.0.0.1\nport: " + std::to_string(p1) +
                      "\nnetwork: [tcp]\ntarget: example.com\n");
  ASSERT_TRUE(noPort);
  auto err = (*noPort)->Listen(tunnel);
  EXPECT_EQ(err.Message(), "invalid target address example.com");
  (*noPort)->Close();
}

TEST(InboundEntries, TProxyIsNotSupportedHere) {
  const uint16_t p = vt::FreePort();
  auto in = Parse("type: tproxy\nname: tp\nlisten: 127.0.0.1\nport: " + std::to_string(p) + "\n");
  ASSERT_TRUE(in);
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  EXPECT_EQ((*in)->Listen(tunnel).Message(), "not supported on current platform");
  EXPECT_FALSE(vt::WaitForPort(p, std::chrono::milliseconds(200)));  // the port is free again
}

TEST(TunnelConfig, TextForm) {
  struct Case {
    std::string text, err;
    std::vector<std::string> network;
    std::string proxy;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp/udp,127.0.0.1:5353,8.8.8.8:53,proxy", "", {"tcp", "udp"}, "proxy"},
           {" tcp , 127.0.0.1:1 , a.example:2 ", "", {"tcp"}, ""},
           {"tcp,127.0.0.1:1,a.example:2,", "", {"tcp"}, ""},
           {"tcp / udp,127.0.0.1:1,a.example:2", "invalid tunnel network tcp ", {}, ""},
           {"tcp,udp,127.0.0.1:1,a:2", "invalid tunnel target or address udp", {}, ""},
           {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1", {}, ""},
           {"tcp,127.0.0.1:1,a.example", "invalid tunnel target or address a.example", {}, ""},
           {"tcp4,127.0.0.1:1,a:2", "invalid tunnel network tcp4", {}, ""},
       }) {
    config::Tunnel t;
    auto err = t.UnmarshalYAML(yaml::Value(c.text));
    EXPECT_EQ(err.Message(), c.err) << c.text;
    if (!c.err.empty()) continue;
    EXPECT_EQ(t.Network, c.network) << c.text;
    EXPECT_EQ(t.Proxy, c.proxy) << c.text;
  }
  config::Tunnel m;
  auto v = yaml::Parse("{network: [tcp], address: '127.0.0.1:1', target: 'a.example'}");
  ASSERT_TRUE(v);
  EXPECT_FALSE(m.UnmarshalYAML(*v));  // the map form is taken unchecked
  EXPECT_EQ(m.Target, "a.example");
}

TEST(InboundEntries, TunDefaultsStackWordsAndEqual) {
  auto json = [](const auto& in) {
    return std::dynamic_pointer_cast<const OptionRecord>(in->Config())->JSON();
  };
  auto plain = Parse("type: tun\nname: t\n");
  ASSERT_TRUE(plain) << plain.error().Message();
  // The entry's own defaults: stack mips, DNS hijack of 0.0.0.0:53.
  EXPECT_NE(json(*plain).find(R"("StackWord":"mips","DNSHijack":["0.0.0.0:53"])"), std::string::npos) << json(*plain);
  EXPECT_TRUE(Parse("type: tun\nname: t\nstack: GVISOR\n"));
  auto bad = Parse("type: tun\nname: t\nstack: lwip\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid tun stack");
  // Only the order of route-address differs: a changed entry.
  auto a = Parse("type: tun\nname: t\nroute-address: [10.1.0.0/16, 10.2.0.0/16]\n");
  auto b = Parse("type: tun\nname: t\nroute-address: [10.2.0.0/16, 10.1.0.0/16]\n");
  auto same = Parse("route-address: [10.1.0.0/16, 10.2.0.0/16]\nname: t\ntype: tun\n");
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  EXPECT_TRUE((*a)->Config()->Equal(*(*same)->Config()));
  // Nothing runs before Listen; a bad value is Listen's error, and nothing runs after it.
  auto broken = Parse("type: tun\nname: t\ninet4-address: [not-a-prefix]\n");
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)->Address(), "");
  EXPECT_FALSE((*broken)->Close());
  Error err = (*broken)->Listen(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "inet4-address: invalid prefix not-a-prefix");
  EXPECT_EQ((*broken)->Address(), "");
}

}  // namespace
}  // namespace veltrane::listener::inbound
