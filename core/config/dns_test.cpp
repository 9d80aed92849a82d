#include "core/config/config.h"
#include "core/config/dns.h"

#include "core/component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::config {
namespace {

TEST(NameServer, AddressForms) {
  struct Case {
    std::string in;
    std::string net, addr, proxy;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"1.2.3.4", "", "1.2.3.4:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.example", "", "dns.example:53", "", {}},
      {"dns.example:5353", "", "dns.example:5353", "", {}},
      {"tcp://1.2.3.4", "tcp", "1.2.3.4:53", "", {}},
      {"tls://1.2.3.4", "tls", "1.2.3.4:853", "", {}},
      {"quic://[2001:db8::1]", "quic", "[2001:db8::1]:853", "", {}},
      {"https://dns.example/dns-query?x=1#PROXY&h3=true", "https", "https://dns.example:443/dns-query", "PROXY",
       {{"h3", "true"}}},
      {"http://dns.example/q", "https", "http://dns.example:80/q", "", {}},
      {"https://u:p@1.1.1.1:8443/q", "https", "https://u:p@1.1.1.1:8443/q", "", {}},
      {"dhcp://eth 0", "dhcp", "eth 0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"ts://exit-node", "tailscale", "exit-node", "", {}},
      {"et://mesh", "easytier", "mesh", "", {}},
      {"udp://1.2.3.4#a=b=c&first&second", "", "1.2.3.4:53", "second", {{"a", "b=c"}}},
  };
  for (const Case& c : cases) {
    auto ns = ParseNameServer({c.in}, false, true);
    ASSERT_TRUE(ns) << c.in << ": " << ns.error().Message();
    ASSERT_EQ(ns->size(), 1u) << c.in;
    const dns::NameServer& s = (*ns)[0];
    EXPECT_EQ(s.Net, c.net) << c.in;
    EXPECT_EQ(s.Addr, c.addr) << c.in;
    EXPECT_EQ(s.ProxyName, c.proxy) << c.in;
    EXPECT_EQ(s.Params, c.params) << c.in;
    EXPECT_TRUE(s.PreferH3) << c.in;
  }
}

TEST(NameServer, RespectRulesAndDuplicates) {
  auto ns = ParseNameServer({"1.2.3.4", "udp://1.2.3.4:53", "1.2.3.4#DIRECT", "1.2.3.4#ecs=1.2.3.0/24"}, true, false);
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_EQ(ns->size(), 3u);
  EXPECT_EQ((*ns)[0].ProxyName, "RULES");
  EXPECT_EQ((*ns)[1].ProxyName, "DIRECT");
  EXPECT_EQ((*ns)[2].ProxyName, "RULES");
  EXPECT_EQ((*ns)[2].Params.at("ecs"), "1.2.3.0/24");
}

TEST(NameServer, Errors) {
  struct Case {
    std::vector<std::string> in;
    std::string message;
  };
  const Case cases[] = {
      {{"8.8.8.8", "ftp://x"}, "DNS NameServer[1] unsupport scheme: ftp"},
      {{"rcode://sometimes"}, "DNS NameServer[0] format error: unsupported RCode type: sometimes"},
      {{"tailscale://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"easytier://"}, "DNS NameServer[0] format error: missing EasyTier proxy name"},
      {{"tls://1.2.3.4:x"}, "DNS NameServer[0] format error: parse \"tls://1.2.3.4:x\": invalid port \":x\" after host"},
      {{"tcp://a:b:c"}, "DNS NameServer[0] format error: parse \"tcp://a:b:c\": invalid port \":c\" after host"},
      {{"tcp://[::1"}, "DNS NameServer[0] format error: parse \"tcp://[::1\": missing ']' in host"},
      {{"udp://x#%zz"}, "DNS NameServer[0] format error: parse \"udp://x#%zz\": invalid URL escape \"%zz\""},
      {{"tcp://a:1:2"}, "DNS NameServer[0] format error: address a:1:2: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto ns = ParseNameServer(c.in, false, false);
    ASSERT_FALSE(ns) << c.in.back();
    EXPECT_EQ(ns.error().Message(), c.message);
  }
}

PolicyMap Policies(const yaml::Value& doc) {
  PolicyMap m;
  Error err = m.UnmarshalYAML(doc);
  EXPECT_FALSE(err) << err.Message();
  return m;
}

TEST(NameServerPolicy, KeysExpandInOrder) {
  auto doc = yaml::Parse(
      "b.example,c.example: 1.1.1.1\n"
      "+.a.example: [tls://9.9.9.9, 8.8.8.8]\n"
      "'*.z.example': system\n");
  ASSERT_TRUE(doc);
  auto p = ParseNameServerPolicy(Policies(*doc), "dns.nameserver-policy", {}, false, false);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ((*p)[0].Domain, "b.example");
  EXPECT_EQ((*p)[1].Domain, "c.example");
  EXPECT_EQ((*p)[0].NameServers.size(), 1u);
  EXPECT_EQ((*p)[2].Domain, "+.a.example");
  ASSERT_EQ((*p)[2].NameServers.size(), 2u);
  EXPECT_EQ((*p)[2].NameServers[0].Net, "tls");
  EXPECT_EQ((*p)[3].Domain, "*.z.example");
  EXPECT_EQ((*p)[3].NameServers[0].Net, "system");
}

TEST(NameServerPolicy, Errors) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"'a..example': 1.1.1.1\n", "dns.nameserver-policy[0]: invalid domain"},
      {"a.example: {x: 1}\n", "value format error, must be string or array"},
      {"a.example: ftp://x\n", "DNS NameServer[0] unsupport scheme: ftp"},
      {"rule-set:ads,trackers: 1.1.1.1\n", "not found rule-set: ads"},
      {"RULE-SET:ads: 1.1.1.1\n", "not found rule-set: ads"},
      {"GeoSite:cn,private: 1.1.1.1\n", "can't download GeoSite.dat: "},
  };
  for (const Case& c : cases) {
    auto doc = yaml::Parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    auto p = ParseNameServerPolicy(Policies(*doc), "dns.nameserver-policy", {}, false, false);
    ASSERT_FALSE(p) << c.doc;
    EXPECT_NE(p.error().Message().find(c.message), std::string::npos) << p.error().Message();
  }
}

TEST(MatcherLists, PlainEntriesGoIntoOneSetAfterTheOthers) {
  auto d = ParseDomain({"+.a.example", "b.example"}, "sniffer.skip-domain", {});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE((*d)[0]->MatchDomain("x.a.example"));
  EXPECT_TRUE((*d)[0]->MatchDomain("a.example"));
  EXPECT_TRUE((*d)[0]->MatchDomain("b.example"));
  EXPECT_FALSE((*d)[0]->MatchDomain("x.b.example"));

  auto ip = ParseIPCIDR({"10.0.0.0/8", "2001:db8::/32"}, "sniffer.skip-dst-address", {});
  ASSERT_TRUE(ip) << ip.error().Message();
  ASSERT_EQ(ip->size(), 1u);
  EXPECT_TRUE((*ip)[0]->MatchIp(*netip::IPAddr::Parse("10.9.8.7")));
  EXPECT_TRUE((*ip)[0]->MatchIp(*netip::IPAddr::Parse("::ffff:10.9.8.7")));
  EXPECT_TRUE((*ip)[0]->MatchIp(*netip::IPAddr::Parse("2001:db8::5")));
  EXPECT_FALSE((*ip)[0]->MatchIp(*netip::IPAddr::Parse("11.0.0.1")));

  auto none = ParseDomain({}, "x", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MatcherLists, Errors) {
  auto bad = ParseDomain({"ok.example", "bad..example"}, "sniffer.force-domain", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("sniffer.force-domain[1]: invalid domain", 0), 0u) << bad.error().Message();
  auto geo = ParseDomain({"GEOSITE:cn"}, "sniffer.force-domain", {});
  ASSERT_FALSE(geo);
  EXPECT_EQ(geo.error().Message().rfind("sniffer.force-domain[0] \"GEOSITE:cn\": can't download GeoSite.dat: ", 0), 0u);
  auto set = ParseDomain({"rule-set:ads"}, "sniffer.force-domain", {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "sniffer.force-domain[0] \"rule-set:ads\": not found rule-set: ads");
  auto ip = ParseIPCIDR({"10.0.0.0/8", "10.0.0.1"}, "x", {});
  ASSERT_FALSE(ip);
  EXPECT_NE(ip.error().Message().find("10.0.0.1"), std::string::npos) << ip.error().Message();
  auto geoip = ParseIPCIDR({"geoip:cn"}, "x", {});
  ASSERT_FALSE(geoip);
  EXPECT_EQ(geoip.error().Message().rfind("can't download MMDB: ", 0), 0u) << geoip.error().Message();
}

TEST(FakeIPRules, ActionsAndKinds) {
  auto ok = ParseFakeIPRules({"DOMAIN-SUFFIX,lan,real-ip", "DOMAIN-KEYWORD,ntp,Real-IP", "MATCH,fake-ip"}, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1]->Adapter(), "real-ip");
  EXPECT_EQ((*ok)[2]->RuleType(), constant::RuleType::kMatch);

  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"DOMAIN,a.example,PROXY",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,PROXY] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"PROCESS-NAME,curl,real-ip",
       "dns.fake-ip-filter[0] [PROCESS-NAME,curl,real-ip] error: rule type 'PROCESS-NAME' not supported, only "
       "domain-based rules allowed"},
      {"RULE-SET,ads,fake-ip", "dns.fake-ip-filter[0] [RULE-SET,ads,fake-ip] error: rule-set 'ads' not found"},
      {"DOMAIN-REGEX,(,real-ip", "dns.fake-ip-filter[0] [DOMAIN-REGEX,(,real-ip] error: "},
  };
  for (const Case& c : cases) {
    auto r = ParseFakeIPRules({c.line}, {});
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
  }
}

// Parses a document whose dns section is body.
Result<Config> WithDNS(const std::string& body, const std::string& extra = "") {
  return Parse("dns:\n" + body + extra);
}

TEST(DNSSection, Errors) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"  enable: true\n  nameserver: []\n", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"  respect-rules: true\n",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"  proxy-server-nameserver-policy: {a.example: 1.1.1.1}\n",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"  default-nameserver: []\n", "default nameserver should have at least one nameserver"},
      {"  default-nameserver: [dns.example]\n", "default nameserver should be pure IP"},
      {"  default-nameserver: ['dhcp://eth0']\n", "default nameserver should be pure IP"},
      {"  fake-ip-range: 'fd00::/64'\n", "dns.fake-ip-range must be a IPv4 prefix"},
      {"  fake-ip-range6: '10.0.0.0/8'\n", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"  fake-ip-range: 'nonsense'\n", "invalid IP prefix \"nonsense\""},
      {"  enhanced-mode: fake-ip\n  fake-ip-range: ''\n",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"  enhanced-mode: magic\n", "invalid mode"},
      {"  fake-ip-filter-mode: greylist\n", "invalid mode"},
      {"  enhanced-mode: fake-ip\n  fake-ip-filter: ['bad..example']\n", "dns.fake-ip-filter[0]: invalid domain"},
      {"  fallback: [8.8.8.8]\n", "load GeoIP dns fallback filter error, can't download MMDB: "},
      {"  fallback: [8.8.8.8]\n  fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4, bad]}\n",
       "DNS FallbackIP[1] format error: "},
      {"  fallback: [8.8.8.8]\n  fallback-filter: {geoip: false, domain: ['+.ok.example', 'a..b']}\n",
       "DNS FallbackDomain[1] format error: invalid domain"},
      {"  fallback: [8.8.8.8]\n  fallback-filter: {geoip: false, geosite: [cn]}\n",
       "DNS FallbackGeosite[0] format error: can't download GeoSite.dat: "},
      {"  nameserver: [ftp://x]\n", "DNS NameServer[0] unsupport scheme: ftp"},
      {"  nameserver-policy: [a.example]\n", "dns.nameserver-policy: pipeline must contain YAML mapping, has sequence"},
      {"  proxy-server-nameserver-policy: 1.1.1.1\n",
       "dns.proxy-server-nameserver-policy: pipeline must contain YAML mapping, has string"},
  };
  for (const Case& c : cases) {
    auto cfg = WithDNS(c.body);
    ASSERT_FALSE(cfg) << c.body;
    EXPECT_EQ(cfg.error().Message().rfind(c.message, 0), 0u) << c.body << " -> " << cfg.error().Message();
  }
}

TEST(DNSSection, DefaultsAndADisabledSectionIsStillChecked) {
  auto empty = Parse("");
  ASSERT_TRUE(empty) << empty.error().Message();
  const DNS& d = empty->dns;
  EXPECT_FALSE(d.Enable);
  EXPECT_EQ(d.EnhancedMode, constant::DNSMode::kRedirHost);
  EXPECT_EQ(d.NameServer.size(), 2u);
  EXPECT_EQ(d.DefaultNameserver.size(), 4u);
  EXPECT_TRUE(d.UseHosts);
  EXPECT_TRUE(d.UseSystemHosts);
  EXPECT_FALSE(d.IPv6);
  EXPECT_EQ(d.IPv6Timeout, 100u);
  ASSERT_TRUE(d.FakeIPRange.has_value());
  EXPECT_EQ(d.FakeIPRange->String(), "198.18.0.1/16");
  EXPECT_FALSE(d.FakeIPPool);  // pools exist in fake-ip mode only

  auto on = WithDNS("  enable: true\n");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->dns.Enable);
  EXPECT_EQ(on->dns.NameServer.size(), 2u);

  auto pure = WithDNS("  default-nameserver: [system, 'tls://9.9.9.9:853', 'https://1.1.1.1/dns-query']\n");
  EXPECT_TRUE(pure) << pure.error().Message();
}

TEST(DNSSection, FakeIPPoolsAndFilter) {
  auto cfg = WithDNS(
      "  enhanced-mode: fake-ip\n  fake-ip-range: 10.0.0.1/8\n  fake-ip-ttl: 7\n"
      "  fake-ip-filter: ['+.lan', 'geosite:private']\n",
      "");
  ASSERT_FALSE(cfg);  // geosite needs geodata
  cfg = WithDNS("  enhanced-mode: fake-ip\n  fake-ip-range: 10.0.0.1/8\n  fake-ip-ttl: 7\n  fake-ip-filter: ['+.lan']\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const DNS& d = cfg->dns;
  ASSERT_TRUE(d.FakeIPPool);
  EXPECT_FALSE(d.FakeIPPool6);
  EXPECT_EQ(d.FakeIPTTL, 7);
  ASSERT_TRUE(d.FakeIPSkipper);
  EXPECT_TRUE(d.FakeIPSkipper->ShouldSkipped("printer.lan"));
  EXPECT_FALSE(d.FakeIPSkipper->ShouldSkipped("www.example"));
  // The TUN device's address follows the fake-IP range.
  ASSERT_EQ(cfg->general.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(cfg->general.Tun.Inet4Address[0], "10.0.0.1/30");

  auto rules = WithDNS(
      "  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n"
      "  fake-ip-filter: ['DOMAIN-SUFFIX,lan,real-ip', 'MATCH,fake-ip']\n");
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->dns.FakeIPSkipper->Rules.size(), 2u);
  EXPECT_TRUE(rules->dns.FakeIPSkipper->ShouldSkipped("nas.lan"));
  EXPECT_FALSE(rules->dns.FakeIPSkipper->ShouldSkipped("www.example"));

  // The fallback servers' names get real addresses.
  auto fb = WithDNS(
      "  enhanced-mode: fake-ip\n  fallback: ['tls://dns.fallback.example']\n"
      "  fallback-filter: {geoip: false}\n");
  ASSERT_TRUE(fb) << fb.error().Message();
  EXPECT_TRUE(fb->dns.FakeIPSkipper->ShouldSkipped("dns.fallback.example"));
  EXPECT_TRUE(fb->dns.FallbackIPFilter.empty());

  auto six = Parse("ipv6: false\ndns:\n  enhanced-mode: fake-ip\n  fake-ip-range: ''\n  fake-ip-range6: 'fdfe::/64'\n");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Message(), "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
}

TEST(RuleSetEntries, BehaviourMustFitTheList) {
  const std::string providers =
      "rule-providers:\n"
      "  ips: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}\n"
      "  names: {type: inline, behavior: domain, payload: ['+.ads.example']}\n"
      "  mixed: {type: inline, behavior: classical, payload: ['DOMAIN,a.example']}\n";
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"dns:\n  nameserver-policy: {'rule-set:ips': 1.1.1.1}\n",
       "rule provider type error, expect domain,actual IPCIDR"},
      {"dns:\n  nameserver-policy: {'rule-set:names,mixed': 1.1.1.1}\n", ""},
      {"sniffer:\n  force-domain: ['rule-set:ips']\n",
       "sniffer.force-domain[0] \"rule-set:ips\": rule provider type error, expect domain,actual IPCIDR"},
      {"sniffer:\n  skip-dst-address: ['rule-set:names']\n",
       "error in skip-dst-address, error:rule provider type error, expect ipcidr,actual Domain"},
      {"sniffer:\n  skip-dst-address: ['rule-set:ips,mixed']\n", ""},
      {"dns:\n  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['RULE-SET,ips,fake-ip']\n",
       "dns.fake-ip-filter[0] [RULE-SET,ips,fake-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
      {"dns:\n  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['RULE-SET,names,real-ip']\n",
       ""},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(providers + c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(cfg) << c.body << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.body;
      EXPECT_EQ(cfg.error().Message(), c.message) << c.body;
    }
  }
  auto cfg = Parse(providers + "dns:\n  nameserver-policy: {'rule-set:names': 'tls://1.1.1.1'}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->dns.NameServerPolicy.size(), 1u);
  const dns::Policy& p = cfg->dns.NameServerPolicy[0];
  EXPECT_TRUE(p.Domain.empty());
  ASSERT_TRUE(p.Matcher);
  EXPECT_TRUE(p.Matcher->MatchDomain("x.ads.example"));
  EXPECT_FALSE(p.Matcher->MatchDomain("x.example"));
}

TEST(HostsSection, EntriesAndErrors) {
  auto doc = yaml::Parse(
      "router.lan: 192.168.1.1\n"
      "dual.example: [10.0.0.1, 'fd00::1']\n"
      "alias.example: dual.example\n");
  ASSERT_TRUE(doc);
  auto hosts = ParseHosts(*doc);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  auto dual = (*hosts)->Search("alias.example", false);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->IPs.size(), 2u);
  auto local = (*hosts)->Search("localhost", false);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->IPs[0].String(), "127.0.0.1");

  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"a.example: single\n", "single is not a valid value"},
      {"a.example: b.example\nb.example: a.example\n", "b.example, there is a cycle in domain name mapping"},
      {"a.example: {x: 1}\n", "value format error, must be string or array"},
  };
  for (const Case& c : cases) {
    auto d = yaml::Parse(c.doc);
    ASSERT_TRUE(d);
    auto h = ParseHosts(*d);
    ASSERT_FALSE(h) << c.doc;
    EXPECT_NE(h.error().Message().find(c.message), std::string::npos) << h.error().Message();
  }

  // "lan" stands for the machine's own addresses.
  auto lanDoc = yaml::Parse("me.lan: lan\n");
  auto lan = ParseHosts(*lanDoc, [] { return Result<std::vector<netip::IPAddr>>(std::vector{*netip::IPAddr::Parse("192.0.2.7")}); });
  ASSERT_TRUE(lan) << lan.error().Message();
  EXPECT_EQ((*lan)->Search("me.lan", false)->IPs[0].String(), "192.0.2.7");
}

}  // namespace
}  // namespace veltrane::config
