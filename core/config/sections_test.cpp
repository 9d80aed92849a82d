#include "core/config/config.h"

#include "core/adapter/outboundgroup/group.h"
#include "core/constant/enums.h"
#include "core/constant/path.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::config {
namespace {

struct ErrorCase {
  const char* doc;
  const char* message;
};

TEST(ConfigSections, EntryErrorsEndTheParseWithTheirText) {
  const ErrorCase cases[] = {
      {"proxies:\n  - {name: a}\n", "proxy [a]: missing type"},
      {"proxies:\n  - {name: a, type: nope}\n", "proxy [a] (nope): unsupport proxy type: nope"},
      {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
       "  - {name: a, type: socks5, server: 127.0.0.1, port: 1081}\n",
       "proxy a is the duplicate name"},
      {"proxies:\n  - {name: DIRECT, type: socks5, server: 127.0.0.1, port: 1080}\n",
       "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {type: select, proxies: [DIRECT]}\n", "proxy group 0: missing name"},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n"
       "  - {name: G, type: select, proxies: [REJECT]}\n",
       "ProxyGroup G: duplicate group name"},
      {"proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}\n"
       "  - {name: C, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups:\n  - {name: DIRECT, type: select, proxies: [REJECT]}\n",
       "proxy group DIRECT: the duplicate name"},
      {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: ghost}\n",
       "proxy [a] dialer-proxy [ghost] not found"},
      {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: b}\n"
       "  - {name: b, type: socks5, server: 127.0.0.1, port: 1081, dialer-proxy: a}\n",
       "proxy [a] has circular dialer-proxy dependency"},
      {"rules:\n  - DOMAIN,a.example,NOPE\n", "rules[0] [DOMAIN,a.example,NOPE] error: proxy [NOPE] not found"},
      {"rules:\n  - MATCH,DIRECT\n  - SUB-RULE,(NETWORK,tcp),nope\n",
       "rules[1] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"rules:\n  - FOO,x,DIRECT\n", "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {"sub-rules:\n  a:\n    - DOMAIN,x.example,NOPE\n",
       "sub-rules[a][0] [DOMAIN,x.example,NOPE] error: proxy [NOPE] not found"},
      {"sub-rules:\n  '':\n    - MATCH,DIRECT\n", "sub-rule name is empty"},
      {"sub-rules:\n  a:\n    - SUB-RULE,(NETWORK,tcp),b\n  b:\n    - MATCH,DIRECT\n    - SUB-RULE,(NETWORK,udp),a\n",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules:\n  a:\n    - SUB-RULE,(NETWORK,tcp),a\n", "sub-rule error: circular references [a->a]"},
      {"proxy-providers:\n  default: {type: file, path: p.yaml}\n", "can not defined a provider called `default`"},
      {"proxy-providers:\n  mine: {type: nope}\n", "parse proxy provider mine error: unsupport vehicle type: nope"},
      {"proxy-providers:\n  up: {type: file, path: /etc/passwd}\n",
       "parse proxy provider up error: path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed "
       "paths: [/srv/home]"},
      {"proxy-groups:\n  - {name: G, type: select, use: [ghost]}\n", "proxy group[0]: G: 'ghost' not found"},
      {"listeners:\n  - {name: in, type: nope, port: 1}\n", "listener [in] (nope): unsupport proxy type: nope"},
      {"listeners:\n  - {name: in, type: socks, port: 1}\n  - {name: in, type: http, port: 2}\n",
       "listener in is the duplicate name"},
      {"listeners:\n  - {name: in, port: 1}\n", "listener [in]: missing type"},
      // A record without a name is named by its index and type.
      {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
       "  - {type: vmess, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, cipher: auto}\n",
       "proxy 1 (vmess): '' has unset fields: alterId, name"},
      {"proxies:\n  - {name: v1, type: vmess, server: 127.0.0.1, port: 1, "
       "uuid: b831381d-6324-4d53-ad4f-8cda48b30811}\n",
       "proxy [v1] (vmess): '' has unset fields: alterId, cipher"},
      // What a listener refuses only when it starts is refused here.
      {"listeners:\n  - {name: edge, type: vless, port: 8443, certificate: c.pem, private-key: k.pem, users: "
       "[{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], reality-config: {dest: 'example.com:443', "
       "private-key: sVxGy4Ofs0xWeDmDzJ0QAHGt-tuf7tq6GBnTjzBM4UI, short-id: [a1b2], server-names: [example.com]}}\n",
       "listener [edge] (vless): certificate and private-key cannot be used with reality-config: keep one of the two"},
      {"listeners:\n  - {name: edge, type: vless, port: 8443, client-auth-type: require-and-verify, users: "
       "[{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], reality-config: {dest: 'example.com:443', "
       "private-key: sVxGy4Ofs0xWeDmDzJ0QAHGt-tuf7tq6GBnTjzBM4UI, short-id: [a1b2], server-names: [example.com]}}\n",
       "listener [edge] (vless): client-auth-type and client-auth-cert cannot be used with reality-config"},
      {"tunnels:\n  - tcp,127.0.0.1:1,127.0.0.1:2,ghost\n", "tunnel proxy ghost not found"},
  };
  constant::SetHomeDir("/srv/home");
  for (const ErrorCase& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Message(), c.message) << c.doc;
  }
}

TEST(ConfigSections, RealityListenerWithoutCertificatePasses) {
  auto cfg = Parse(
      "listeners:\n  - {name: edge, type: vless, port: 8443, client-auth-type: none, users: "
      "[{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], reality-config: {dest: 'example.com:443', "
      "private-key: sVxGy4Ofs0xWeDmDzJ0QAHGt-tuf7tq6GBnTjzBM4UI, short-id: [a1b2], server-names: [example.com]}}\n");
  EXPECT_TRUE(cfg) << cfg.error().Message();
}

TEST(ConfigSections, GroupFailureNamesItsIndexInDependencyOrder) {
  // B lists A, so A is built first (index 0) and B, whose member is
  // unknown, second.
  auto cfg = Parse(
      "proxy-groups:\n  - {name: B, type: select, proxies: [A, GHOST]}\n"
      "  - {name: A, type: select, proxies: [DIRECT]}\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().rfind("proxy group[1]: ", 0), 0u) << cfg.error().Message();
}

TEST(ConfigSections, ProxiesGroupsAndBuiltinsAreNamed) {
  auto cfg = Parse(
      "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxy-groups:\n  - {name: OUTER, type: select, proxies: [INNER, DIRECT]}\n"
      "  - {name: INNER, type: select, proxies: [up]}\n"
      "rules:\n  - DOMAIN-SUFFIX,example,OUTER\n  - MATCH,INNER\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "up", "OUTER",
                           "INNER"}) {
    ASSERT_TRUE(cfg->Proxies.contains(name)) << name;
    EXPECT_EQ(cfg->Proxies.at(name)->Name(), name);
  }
  EXPECT_EQ(cfg->Proxies.at("OUTER")->Type(), constant::AdapterType::kSelector);
  ASSERT_EQ(cfg->Rules.size(), 2u);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "OUTER");
  EXPECT_EQ(cfg->Rules[1]->RuleType(), constant::RuleType::kMatch);
}

TEST(ConfigSections, SubRulesMayNameEachOtherInAnyOrder) {
  auto cfg = Parse(
      "sub-rules:\n  first:\n    - SUB-RULE,(NETWORK,tcp),second\n    - MATCH,REJECT\n"
      "  second:\n    - DOMAIN,a.example,DIRECT\n"
      "rules:\n  - SUB-RULE,(NETWORK,tcp),first\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->SubRules);
  ASSERT_EQ(cfg->SubRules->size(), 2u);
  EXPECT_EQ(cfg->SubRules->at("first").size(), 2u);
  EXPECT_EQ(cfg->SubRules->at("first")[0]->RuleType(), constant::RuleType::kSubRules);
  EXPECT_EQ(cfg->SubRules->at("second").size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->RuleType(), constant::RuleType::kSubRules);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "first");
}

TEST(ConfigSections, EmptyDocumentHasTheDefaultProviderAndTheGlobalGroup) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Proxies.size(), 7u);  // six built-ins and GLOBAL
  ASSERT_EQ(cfg->Providers.size(), 1u);
  const auto& pd = cfg->Providers.at("default");
  EXPECT_EQ(pd->VehicleType(), constant::provider::VehicleType::kCompatible);
  std::vector<std::string> names;
  for (const auto& p : pd->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT"}));
  const auto& global = cfg->Proxies.at("GLOBAL");
  EXPECT_EQ(global->Type(), constant::AdapterType::kSelector);
  auto* group = dynamic_cast<adapter::outboundgroup::GroupBase*>(global->Adapter().get());
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->Providers().size(), 1u);
  EXPECT_EQ(group->Providers()[0], pd);
  EXPECT_EQ(group->Now(), "DIRECT");
}

TEST(ConfigSections, DefaultProviderListsProxiesThenGroupsInDocumentOrder) {
  auto cfg = Parse(
      "proxies:\n  - {name: z, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1081}\n"
      "proxy-groups:\n  - {name: OUTER, type: select, proxies: [INNER]}\n"
      "  - {name: INNER, type: select, proxies: [a, PASS]}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::vector<std::string> names;
  for (const auto& p : cfg->Providers.at("default")->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "z", "a", "OUTER", "INNER"}));
  // The groups with their own members have their own providers too.
  EXPECT_TRUE(cfg->Providers.contains("OUTER"));
  EXPECT_TRUE(cfg->Providers.contains("INNER"));
}

TEST(ConfigSections, GlobalGroupOfTheDocumentWinsAndAPlainGlobalProxyIsReplaced) {
  auto own = Parse("proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [REJECT, DIRECT]}\n");
  ASSERT_TRUE(own) << own.error().Message();
  auto* group = dynamic_cast<adapter::outboundgroup::ProxyGroup*>(own->Proxies.at("GLOBAL")->Adapter().get());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Now(), "REJECT");

  auto plain = Parse("proxies:\n  - {name: GLOBAL, type: socks5, server: 127.0.0.1, port: 1080}\n");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Proxies.at("GLOBAL")->Type(), constant::AdapterType::kSelector);
}

TEST(ConfigSections, ProvidersAreBuiltAndUsedByGroups) {
  testing::TempDir home;
  constant::SetHomeDir(home.Path());
  home.Write("p.yaml", "proxies:\n  - {name: far, type: socks5, server: 127.0.0.1, port: 1}\n");
  auto cfg = Parse(
      "proxy-providers:\n  mine: {type: file, path: p.yaml, health-check: {enable: true, url: "
      "'http://127.0.0.1:1/'}}\n"
      "proxy-groups:\n  - {name: G, type: select, use: [mine]}\n"
      "rules:\n  - MATCH,G\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->Providers.contains("mine"));
  EXPECT_EQ(cfg->Providers.at("mine")->VehicleType(), constant::provider::VehicleType::kFile);
  auto* group = dynamic_cast<adapter::outboundgroup::GroupBase*>(cfg->Proxies.at("G")->Adapter().get());
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->Providers().size(), 1u);
  EXPECT_EQ(group->Providers()[0], cfg->Providers.at("mine"));
}

TEST(ConfigSections, ListenersAreNamedAndNotOpened) {
  auto cfg = Parse(
      "listeners:\n  - {name: in-socks, type: socks, listen: 127.0.0.1, port: 0}\n"
      "  - {name: in-http, type: http, listen: 127.0.0.1, port: 0}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Listeners.size(), 2u);
  EXPECT_EQ(cfg->Listeners.at("in-socks")->Name(), "in-socks");
  EXPECT_EQ(cfg->Listeners.at("in-http")->RawAddress(), "127.0.0.1:0");
}

}  // namespace
}  // namespace veltrane::config
