#include "core/config/config.h"

#include "core/component/age/age.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace veltrane::config {
namespace {

std::vector<std::string> Texts(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(ConfigDefaults, EmptyDocumentYieldsEveryDefault) {
  for (std::string_view doc : {"", "# nothing\n", "~\n"}) {
    auto cfg = Parse(doc);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    const General& g = cfg->general;
    EXPECT_EQ(g.Port, 0);
    EXPECT_EQ(g.MixedPort, 0);
    EXPECT_EQ(g.BindAddress, "*");
    EXPECT_EQ(Texts(g.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_TRUE(g.LanDisAllowedIPs.empty());
    EXPECT_FALSE(g.AllowLan);
    EXPECT_EQ(g.Mode, tunnel::TunnelMode::kRule);
    EXPECT_EQ(g.LogLevel, log::LogLevel::kInfo);
    EXPECT_EQ(g.FindProcessMode, tunnel::FindProcessMode::kStrict);
    EXPECT_TRUE(g.IPv6);
    EXPECT_EQ(g.GeoUpdateInterval, 24);
    EXPECT_EQ(g.GeodataLoader, "memconservative");
    EXPECT_EQ(g.GeositeMatcher, "");
    EXPECT_TRUE(g.ETagSupport);
    EXPECT_EQ(g.GlobalUA, "vexel.orbis/" + std::string(constant::EngineVersion));
    EXPECT_EQ(g.KeepAliveIdle, 0);
    EXPECT_FALSE(g.DisableKeepAlive);
    EXPECT_TRUE(cfg->Rules.empty());
    EXPECT_TRUE(cfg->Users.empty());
    EXPECT_TRUE(cfg->controller.ExternalController.empty());
    EXPECT_FALSE(cfg->controller.ExternalUIURL.empty());
  }
}

TEST(ConfigDefaults, GeodataModeFollowsTheEngineSwitch) {
  SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  auto set = UnmarshalRawConfig("geodata-mode: false\n");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->GeodataMode);
  SetGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(ConfigRead, KeysReplaceDefaultsAndNullsEmptyLists) {
  auto cfg = Parse(
      "mixed-port: 7890\n"
      "allow-lan: true\n"
      "mode: GLOBAL\n"
      "log-level: Warning\n"
      "find-process-mode: off\n"
      "lan-allowed-ips: [10.0.0.0/8]\n"
      "authentication: [\"alice:pa:ss\", \"bob:x\", \"nocolon\"]\n"
      "rules: [\"MATCH,DIRECT\"]\n"
      "unknown-key: 1\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->general.MixedPort, 7890);
  EXPECT_TRUE(cfg->general.AllowLan);
  EXPECT_EQ(cfg->general.Mode, tunnel::TunnelMode::kGlobal);
  EXPECT_EQ(cfg->general.LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(cfg->general.FindProcessMode, tunnel::FindProcessMode::kOff);
  EXPECT_EQ(Texts(cfg->general.LanAllowedIPs), (std::vector<std::string>{"10.0.0.0/8"}));
  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[0].Name, "alice");
  EXPECT_EQ(cfg->Users[0].Password, "pa:ss");
  EXPECT_EQ(cfg->Users[1].Name, "bob");
  ASSERT_EQ(cfg->Rules.size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->RuleType(), constant::RuleType::kMatch);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "DIRECT");

  auto nulled = Parse("lan-allowed-ips: ~\nbind-address: ~\n");
  ASSERT_TRUE(nulled) << nulled.error().Message();
  EXPECT_TRUE(nulled->general.LanAllowedIPs.empty());
  EXPECT_EQ(nulled->general.BindAddress, "*");
}

// An armored configuration opens with the engine-wide key (-age-secret-key).
TEST(ConfigRead, AgeEncryptedText) {
  auto kp = age::GenX25519KeyPair();
  ASSERT_TRUE(kp);
  auto enc = age::EncryptBytes("mixed-port: 7899\n", {kp->Public});
  ASSERT_TRUE(enc);
  auto r = Parse(*enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decrypt config error: no identities specified");
  age::SetGlobalSecretKeys({kp->Secret});
  r = Parse(*enc);
  age::SetGlobalSecretKeys({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->general.MixedPort, 7899);
}

TEST(ConfigRead, EnumerationMessages) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"mode: fast\n", "invalid mode"},
      {"log-level: loud\n", "invalid log-level"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Message(), c.message) << c.doc;
  }
}

TEST(ConfigController, ChecksOfTheControlApiSection) {
  constant::SetHomeDir("/srv/home");
  struct Case {
    const char* doc;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"external-ui: ui\n", ""},
      {"external-ui-name: dash\n", ""},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"external-ui-name: /abs\n", "external UI name is not local: /abs"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    if (*c.message == 0) {
      EXPECT_TRUE(cfg) << c.doc << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.doc;
      EXPECT_EQ(cfg.error().Message(), c.message);
    }
  }
  auto outside = Parse("external-ui: /etc/ui\n");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Message().find("path is not subpath of home directory or SAFE_PATHS: /etc/ui"),
            std::string::npos)
      << outside.error().Message();
}

TEST(ConfigInit, CreatesTheDirectoryAndTheStarterFileOnce) {
  testing::TempDir tmp;
  const std::string tmpl = tmp.Path();
  std::string home = tmpl + "/a/b";
  std::string file = home + "/config.yaml";
  constant::SetConfig(file);
  ASSERT_FALSE(Init(home));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "mixed-port: 7890");

  {
    std::ofstream out(file);
    out << "port: 1\n";
  }
  ASSERT_FALSE(Init(home));
  std::ifstream again(file);
  std::stringstream ss2;
  ss2 << again.rdbuf();
  EXPECT_EQ(ss2.str(), "port: 1\n");

  constant::SetConfig(std::string(tmpl) + "/missing-dir/config.yaml");
  Error err = Init(home);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("can't create file " + std::string(tmpl) + "/missing-dir/config.yaml: ", 0), 0u);
}

TEST(ConfigSmallSections, DefaultsAndValues) {
  auto d = Parse("");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->controller.Cors.AllowOrigins, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(d->controller.Cors.AllowPrivateNetwork);
  EXPECT_FALSE(d->experimental.QUICGoDisableGSO);
  EXPECT_TRUE(d->experimental.QUICGoDisableECN);
  EXPECT_FALSE(d->experimental.IP4PEnable);
  EXPECT_EQ(d->iptables.InboundInterface, "lo");
  EXPECT_TRUE(d->iptables.DnsRedirect);
  EXPECT_FALSE(d->ntp.Enable);
  EXPECT_EQ(d->ntp.Port, 123);
  EXPECT_EQ(d->ntp.Interval, 30);
  EXPECT_FALSE(d->ntp.Server.empty());
  EXPECT_TRUE(d->profile.StoreSelected);
  EXPECT_FALSE(d->profile.StoreFakeIP);
  EXPECT_TRUE(d->tls.CustomTrustCert.empty());
  const TuicServer& t = d->general.TuicServer;
  EXPECT_FALSE(t.Enable);
  EXPECT_EQ(t.ALPN, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(t.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(t.MaxIdleTime, 15000);
  EXPECT_EQ(t.AuthenticationTimeout, 1000);
  EXPECT_FALSE(d->general.GeoXUrl.GeoIp.empty());

  auto v = Parse(
      "external-controller-cors: {allow-origins: ['http://ui.example'], allow-private-network: false}\n"
      "experimental: {quic-go-disable-gso: true, dialer-ip4p-convert: true}\n"
      "ntp: {enable: true, server: 127.0.0.1, port: 1123, interval: 5, write-to-system: true}\n"
      "profile: {store-selected: false, store-fake-ip: true}\n"
      "tls: {certificate: c.pem, custom-certifactes: [one, two]}\n"
      "tuic-server: {enable: true, listen: '127.0.0.1:10443'}\n"
      "tunnels:\n  - tcp/udp,127.0.0.1:6553,1.1.1.1:53,DIRECT\n"
      "  - {network: [tcp], address: '127.0.0.1:7777', target: 'example.com:80'}\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->controller.Cors.AllowOrigins, (std::vector<std::string>{"http://ui.example"}));
  EXPECT_FALSE(v->controller.Cors.AllowPrivateNetwork);
  EXPECT_TRUE(v->experimental.QUICGoDisableGSO);
  EXPECT_TRUE(v->experimental.IP4PEnable);
  EXPECT_TRUE(v->ntp.Enable);
  EXPECT_EQ(v->ntp.Port, 1123);
  EXPECT_TRUE(v->ntp.WriteToSystem);
  EXPECT_FALSE(v->profile.StoreSelected);
  EXPECT_TRUE(v->profile.StoreFakeIP);
  EXPECT_EQ(v->tls.CustomTrustCert, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(v->general.TuicServer.Enable);
  EXPECT_EQ(v->general.TuicServer.ALPN, (std::vector<std::string>{"h3"}));
  ASSERT_EQ(v->Tunnels.size(), 2u);
  EXPECT_EQ(v->Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(v->Tunnels[0].Proxy, "DIRECT");
  EXPECT_EQ(v->Tunnels[1].Target, "example.com:80");
}

TEST(ConfigRead, SectionReadErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"lan-allowed-ips: [10.0.0.0/8, ten]\n", "lan-allowed-ips[1]: invalid IP prefix \"ten\""},
      {"skip-auth-prefixes: [127.0.0.1]\n", "skip-auth-prefixes[0]: invalid IP prefix \"127.0.0.1\""},
      {"tun: {stack: turbo}\n", "invalid tun stack"},
      {"tun: {inet6-address: [fd00::1]}\n", "tun.inet6-address[0]: invalid IP prefix \"fd00::1\""},
      {"tun: {loopback-address: [nowhere]}\n", "tun.loopback-address[0]: invalid IP address \"nowhere\""},
      {"tun: {mtu: -1}\n", "tun.mtu: -1 is out of range 0 to 4294967295"},
      {"tun: {exclude-src-port: [22, 70000]}\n", "tun.exclude-src-port: 70000 is out of range 0 to 65535"},
      {"dns: {ipv6-timeout: -5}\n", "dns.ipv6-timeout: -5 is out of range 0 to 4294967295"},
      {"tunnels: ['tcp,127.0.0.1:1']\n", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: ['sctp,127.0.0.1:1,127.0.0.1:2']\n", "invalid tunnel network sctp"},
      {"port: 65536\n", "port: 65536 is out of range 0 to 65535"},
      {"socks-port: -1\n", "socks-port: -1 is out of range 0 to 65535"},
      {"mixed-port: 99999\n", "mixed-port: 99999 is out of range 0 to 65535"},
      {"redir-port: 70000\n", "redir-port: 70000 is out of range 0 to 65535"},
      {"tproxy-port: 1000000\n", "tproxy-port: 1000000 is out of range 0 to 65535"},
      {"listeners:\n  - {name: a, type: http, port: 8080}\n  - {name: b, type: socks, port: '1080,70000'}\n",
       "listener [b] (socks): port: invalid range: 70000"},
      {"tunnels: ['tcp,127.0.0.1:99999,127.0.0.1:2']\n", "tunnels[0].address: 99999 is out of range 0 to 65535"},
      {"tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2', {network: [udp], address: '127.0.0.1:3', target: 'x:123456'}]\n",
       "tunnels[1].target: 123456 is out of range 0 to 65535"},
      {"sniffer: {sniff: {TLS: {ports: [abc]}}}\n", "invalid range: abc"},
      {"sniffer: {sniff: {SSH: {ports: [22]}}}\n", "not find the sniffer[SSH]"},
      {"sniffer: {sniffing: [tls, smtp]}\n", "not find the sniffer[smtp]"},
      {"sniffer: {skip-dst-address: [nonsense]}\n", "error in skip-dst-address, error:"},
      {"sniffer: {skip-src-address: [geoip:cn]}\n", "error in skip-src-address, error:can't download MMDB: "},
      {"sniffer: {force-domain: ['a..b']}\n", "sniffer.force-domain[0]: invalid domain"},
  };
  for (const auto& [doc, message] : cases) {
    auto cfg = Parse(doc);
    ASSERT_FALSE(cfg) << doc;
    EXPECT_EQ(cfg.error().Message().rfind(message, 0), 0u) << doc << " -> " << cfg.error().Message();
  }
}

TEST(ConfigTun, DefaultsAndTheDeviceAddress) {
  auto cfg = Parse(
      "tun: {enable: true, stack: System, dns-hijack: [], mtu: 1400, include-uid: [1000], exclude-dst-port: [53]}\n"
      "dns: {ipv6-timeout: 250}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Tun& t = cfg->general.Tun;
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Stack, constant::TUNStack::kSystem);
  EXPECT_TRUE(t.DNSHijack.empty());  // an empty list is not merged with the default
  EXPECT_TRUE(t.AutoRoute);
  EXPECT_TRUE(t.AutoDetectInterface);
  EXPECT_TRUE(t.RecvMsgX);
  EXPECT_EQ(t.ProcessorsPerChannel, 1);
  EXPECT_EQ(t.Inet4Address, (std::vector<std::string>{"198.18.0.1/30"}));
  EXPECT_EQ(t.MTU, 1400);
  EXPECT_EQ(t.IncludeUID, (std::vector<int64_t>{1000}));
  EXPECT_EQ(t.ExcludeDstPort, (std::vector<int64_t>{53}));
  EXPECT_EQ(cfg->dns.IPv6Timeout, 250u);

  auto d = Parse("");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->general.Tun.Enable);
  EXPECT_EQ(d->general.Tun.Stack, constant::TUNStack::kMips);
  EXPECT_EQ(d->general.Tun.DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));

  // Without IPv6 the device gets no IPv6 address.
  auto no6 = Parse("ipv6: false\n");
  ASSERT_TRUE(no6);
  EXPECT_TRUE(no6->general.Tun.Inet6Address.empty());
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(VerifyIP6());
  auto kept = Parse("");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->general.Tun.Inet6Address, (std::vector<std::string>{"fdfe:dcba:9876::1/126"}));
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
}

TEST(ConfigSniffer, Section) {
  auto cfg = Parse(
      "sniffer:\n  enable: true\n  override-destination: false\n"
      "  sniff:\n    tls: {ports: [443, 8443]}\n    HTTP: {ports: ['80', '8000-8080'], override-destination: true}\n"
      "  sniffing: [nothing-known]\n"
      "  skip-domain: ['+.apple.example']\n  skip-dst-address: [10.0.0.0/8]\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const sniffer::Config& s = cfg->Sniffer;
  EXPECT_TRUE(s.Enable);
  ASSERT_EQ(s.Sniffers.size(), 2u);
  EXPECT_FALSE(s.Sniffers.at(sniffer::Type::kTLS).OverrideDest);
  EXPECT_TRUE(s.Sniffers.at(sniffer::Type::kHTTP).OverrideDest);
  EXPECT_EQ(s.Sniffers.at(sniffer::Type::kHTTP).Ports.size(), 2u);
  ASSERT_EQ(s.SkipDomain.size(), 1u);
  EXPECT_TRUE(s.SkipDomain[0]->MatchDomain("www.apple.example"));
  ASSERT_EQ(s.SkipDstAddress.size(), 1u);
  EXPECT_TRUE(s.SkipDstAddress[0]->MatchIp(*netip::IPAddr::Parse("10.1.1.1")));

  auto legacy = Parse("sniffer: {enable: true, sniffing: [tls], port-whitelist: [443]}\n");
  ASSERT_TRUE(legacy) << legacy.error().Message();
  ASSERT_EQ(legacy->Sniffer.Sniffers.size(), 1u);
  EXPECT_TRUE(legacy->Sniffer.Sniffers.at(sniffer::Type::kTLS).OverrideDest);
}

}  // namespace
}  // namespace veltrane::config
