#include "core/adapter/parser/parser.h"

#include "core/adapter/outbound/builtin.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::parser {
namespace {

TEST(ParseProxy, TypeSelection) {
  struct Case {
    yaml::Mapping record;
    std::string err;
  };
  std::vector<Case> cases{
      {yaml::Mapping{{"name", "x"}}, "missing type"},
      {yaml::Mapping{{"name", "x"}, {"type", 5}}, "missing type"},
      {yaml::Mapping{{"name", "x"}, {"type", "SS"}}, "unsupport proxy type: SS"},
      {yaml::Mapping{{"name", "x"}, {"type", "Direct"}}, "unsupport proxy type: Direct"},
      {yaml::Mapping{{"name", "x"}, {"type", "VMESS"}}, "unsupport proxy type: VMESS"},
  };
  for (const Case& c : cases) {
    auto p = ParseProxy(c.record);
    ASSERT_FALSE(p) << c.err;
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(ParseProxy, DirectRecord) {
  yaml::Mapping m{{"name", "d1"}, {"type", "direct"}, {"Routing_Mark", "9"}, {"ip_version", "IPv4"}};
  auto p = ParseProxy(m, {WithProviderName("prov")});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "d1");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::kDirect);
  EXPECT_EQ((*p)->ProxyInfo().ProviderName, "prov");
  EXPECT_EQ((*p)->ProxyInfo().RoutingMark, 9);
  auto q = ParseProxy(m);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->ProxyInfo().ProviderName, "");
  EXPECT_NE(*(*p)->MarshalJSON(), *(*q)->MarshalJSON());  // fresh ids
}

TEST(ParseProxy, DecoderAndConstructorErrors) {
  auto noName = ParseProxy(yaml::Mapping{{"type", "direct"}});
  ASSERT_FALSE(noName);
  EXPECT_NE(noName.error().Message().find("has unset fields"), std::string::npos) << noName.error().Message();

  auto rematch = ParseProxy(yaml::Mapping{{"type", "rematch"}, {"name", "r"}});
  ASSERT_FALSE(rematch);
  EXPECT_EQ(rematch.error().Message(), "rematch r requires at least one of target-rematch-name or target-sub-rule");

  auto http = ParseProxy(yaml::Mapping{{"type", "http"}, {"name", "h"}, {"server", "::1"}, {"port", "8080"}});
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->Addr(), "[::1]:8080");
  EXPECT_EQ((*http)->Type(), constant::AdapterType::kHttp);

  auto socks = ParseProxy(yaml::Mapping{{"type", "socks5"}, {"name", "s"}, {"server", "h"}, {"port", 1080},
                                        {"udp", true}, {"dialer-proxy", "other"}});
  ASSERT_TRUE(socks) << socks.error().Message();
  EXPECT_TRUE((*socks)->SupportUDP());
  EXPECT_EQ((*socks)->ProxyInfo().DialerProxy, "other");

  auto ssh = ParseProxy(yaml::Mapping{{"type", "ssh"}, {"name", "s"}, {"server", "h"}, {"port", 22},
                                      {"username", "u"}, {"host-key", yaml::Sequence{"not a key"}}});
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().Message(), "parse host key :not a key");
}

TEST(ParseProxy, Smux) {
  yaml::Mapping off{{"type", "direct"}, {"name", "d"}, {"smux", yaml::Mapping{{"enabled", false}}}};
  auto p = ParseProxy(off);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE((*p)->ProxyInfo().SMUX);
  yaml::Mapping notAMap{{"type", "direct"}, {"name", "d"}, {"smux", true}};
  EXPECT_TRUE(ParseProxy(notAMap));

  // A SOCKS5 record without udp: the wrapper carries datagrams itself
  // unless only-tcp leaves them to the record.
  struct Case {
    yaml::Mapping smux;
    bool udp;
    const char* error;
  } cases[] = {
      {yaml::Mapping{{"enabled", true}, {"protocol", "smux"}}, true, ""},
      {yaml::Mapping{{"enabled", true}, {"protocol", "yamux"}, {"only-tcp", true}}, false, ""},
      {yaml::Mapping{{"enabled", true}, {"protocol", "quic"}}, false, "unknown protocol: quic"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(yaml::Mapping{{"type", "socks5"}, {"name", "s"}, {"server", "h"}, {"port", 1080},
                                      {"smux", c.smux}});
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE((*r)->ProxyInfo().SMUX);
    EXPECT_EQ((*r)->SupportUDP(), c.udp);
    EXPECT_EQ((*r)->Type(), constant::AdapterType::kSocks5);
    EXPECT_EQ((*r)->Name(), "s");
  }
}

TEST(ParseProxy, Registration) {
  RegisterProxyType("test-direct", MakeConstructor<outbound::DirectOption>([](const outbound::DirectOption& o) {
                      return Result<outbound::ProxyAdapterPtr>(outbound::NewDirectWithOption(o));
                    }));
  auto p = ParseProxy(yaml::Mapping{{"type", "test-direct"}, {"name", "t"}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "t");
}

}  // namespace
}  // namespace veltrane::adapter::parser
