#include "core/hub/hub.h"

#include "core/adapter/outboundgroup/group.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/server/enhancer.h"
#include "core/listener/global/global.h"
#include "core/constant/path.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/tunnel/match.h"
#include "core/tunnel/state.h"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::hub {
namespace {

// The cache file opens once per process under the home directory in force
// then, so every test runs with the same home.
const testing::TempDir& Home() {
  static auto* home = [] {
    auto* d = new testing::TempDir();
    constant::SetHomeDir(d->Path());
    return d;
  }();
  return *home;
}
class HomeEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { Home(); }
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Records the steps in the order they run.
class RecordingSteps final : public Steps {
 public:
  std::vector<std::string> seen;
  void UpdateLogLevel(const config::Config&) override { seen.push_back("log-level"); }
  void TunnelSuspend() override { seen.push_back("suspend"); }
  void UpdateCustomCA(const config::Config&) override { seen.push_back("custom-ca"); }
  void UpdateExperimental(const config::Config&) override { seen.push_back("experimental"); }
  void UpdateUsers(const config::Config&) override { seen.push_back("users"); }
  void UpdateProxies(const config::Config&) override { seen.push_back("proxies"); }
  void UpdateRules(const config::Config&) override { seen.push_back("rules"); }
  void UpdateSniffer(const config::Config&) override { seen.push_back("sniffer"); }
  void UpdateHosts(const config::Config&) override { seen.push_back("hosts"); }
  void UpdateGeneral(const config::Config&) override { seen.push_back("general"); }
  void UpdateDNS(const config::Config&) override { seen.push_back("dns"); }
  void UpdateNTP(const config::Config&) override { seen.push_back("ntp"); }
  void UpdateListeners(const config::Config&, bool force) override {
    seen.push_back(force ? "listeners+ports" : "listeners");
  }
  void UpdateTun(const config::Config&) override { seen.push_back("tun"); }
  void UpdateTunnels(const config::Config&) override { seen.push_back("tunnels"); }
  void TunnelInner() override { seen.push_back("inner"); }
  void LoadProxyProviders(const config::Config&) override { seen.push_back("proxy-providers"); }
  void PatchSelectGroup(const config::Config&) override { seen.push_back("select"); }
  void LoadRuleProviders(const config::Config&) override { seen.push_back("rule-providers"); }
  void ReclaimMemory() override { seen.push_back("reclaim"); }
  void TunnelRunning() override { seen.push_back("running"); }
  void UpdateUpdaters(const config::Config&) override { seen.push_back("updaters"); }
  void ResetResolverConnections() override { seen.push_back("reset-resolver"); }
};

const std::vector<std::string> kOrder = {
    "log-level", "suspend", "custom-ca", "experimental", "users", "proxies", "rules", "sniffer",
    "hosts", "general", "dns", "ntp", "listeners+ports", "tun", "tunnels", "inner", "proxy-providers",
    "select", "rule-providers", "reclaim", "running", "updaters", "reset-resolver"};

TEST(Apply, StepsRunInTheirFixedOrder) {
  auto cfg = config::Parse("mixed-port: 0\n");
  ASSERT_TRUE(cfg);
  RecordingSteps rec;
  ApplyConfig(*cfg, true, rec);
  EXPECT_EQ(rec.seen, kOrder);

  RecordingSteps unforced;
  ApplyConfig(*cfg, false, unforced);
  std::vector<std::string> want = kOrder;
  want[12] = "listeners";
  EXPECT_EQ(unforced.seen, want);
}

TEST(Apply, ParseAppliesOptionsAndAFailedParseAppliesNothing) {
  testing::TempDir dir;
  dir.Write("config.yaml", "mode: direct\n");
  constant::SetConfig(dir.File("config.yaml"));
  RecordingSteps rec;
  std::string seen_secret;
  std::vector<Option> options = {[](config::Config& c) { c.controller.Secret = "s3"; },
                                 [&](config::Config& c) { seen_secret = c.controller.Secret; }};
  ASSERT_FALSE(Parse("", options, rec));
  EXPECT_EQ(seen_secret, "s3");
  EXPECT_EQ(rec.seen, kOrder);

  struct Case {
    std::string file_text;
    std::string message;
  };
  const Case cases[] = {
      {"", "configuration file " + dir.File("config.yaml") + " is empty"},
      {"mode: nowhere\n", "invalid mode"},
  };
  for (const Case& c : cases) {
    dir.Write("config.yaml", c.file_text);
    RecordingSteps none;
    Error err = Parse("", {}, none);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(none.seen.empty());
  }

  constant::SetConfig(dir.File("gone.yaml"));
  RecordingSteps none;
  Error err = Parse("", {}, none);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No such file or directory"), std::string::npos) << err.Message();
  EXPECT_TRUE(none.seen.empty());

  // A path that is there but cannot be read reports the read.
  constant::SetConfig(dir.Path());
  Error unreadable = Parse("", {}, none);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable.Message(), "read " + dir.Path() + ": Is a directory");
  EXPECT_TRUE(none.seen.empty());
}

std::string ExampleConfig() {
  std::ifstream in(VELTRANE_SOURCE_DIR "/examples/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Apply, EngineStepsHandTheTablesToTheTunnel) {
  std::string doc = ExampleConfig();
  ASSERT_FALSE(doc.empty());
  doc += "sub-rules:\n  local:\n    - DOMAIN,only.example,REJECT\n";
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ApplyConfig(*cfg, false);

  auto tables = tunnel::LoadTables();
  EXPECT_EQ(tables->proxies->at("PROXY"), cfg->Proxies.at("PROXY"));
  EXPECT_TRUE(tables->proxies->contains("DIRECT"));
  // The very table the sub-rule rules were built against.
  EXPECT_EQ(tables->subRules.get(), cfg->SubRules.get());
  ASSERT_EQ(tables->rules->size(), cfg->Rules.size());

  // The rule walk's lookups finish on a pool thread that lets go of the
  // caller's executor a moment after resuming it: the io_context must
  // outlive the test, as the engine's workers do.
  static auto* io = new boost::asio::io_context();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "www.example";
  m->DstPort = 443;
  auto r = testing::RunCo(*io, tunnel::resolveMetadata(m));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->proxy);
  EXPECT_EQ(r->proxy->Name(), "PROXY");
  ASSERT_TRUE(r->rule);
  EXPECT_EQ(r->rule->RuleType(), constant::RuleType::kMatch);
  // The select group's current member is its only one.
  EXPECT_EQ(r->proxy->Unwrap(*m, false)->Name(), "DIRECT");
}

std::string Now(const config::Config& cfg, const std::string& group) {
  auto* g = dynamic_cast<adapter::outboundgroup::ProxyGroup*>(cfg.Proxies.at(group)->Adapter().get());
  return g ? g->Now() : "";
}

TEST(Apply, ProvidersLoadAndSelectionsComeBackFromTheCacheFile) {
  Home().Write("p.yaml",
               "proxies:\n  - {name: far-1, type: socks5, server: 127.0.0.1, port: 1}\n"
               "  - {name: far-2, type: socks5, server: 127.0.0.1, port: 2}\n");
  const std::string doc =
      "proxy-providers:\n  mine: {type: file, path: p.yaml}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
      "  - {name: U, type: select, use: [mine]}\n"
      "rules:\n  - MATCH,G\n";
  auto cache = cachefile::Cache();
  ASSERT_TRUE(cache->HasDB());
  cache->SetSelected("G", "REJECT");
  cache->SetSelected("U", "far-2");
  cache->Flush();

  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Providers.at("mine")->Proxies().empty());  // nothing loads before the apply
  ApplyConfig(*cfg, false);
  EXPECT_EQ(cfg->Providers.at("mine")->Proxies().size(), 2u);
  EXPECT_EQ(tunnel::LoadTables()->providers->at("mine"), cfg->Providers.at("mine"));
  EXPECT_EQ(Now(*cfg, "G"), "REJECT");
  EXPECT_EQ(Now(*cfg, "U"), "far-2");
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::kRunning);

  // With store-selected off the cache file is not consulted.
  auto off = config::Parse(doc + "profile: {store-selected: false}\n");
  ASSERT_TRUE(off) << off.error().Message();
  ApplyConfig(*off, false);
  EXPECT_EQ(Now(*off, "G"), "DIRECT");
  EXPECT_EQ(Now(*off, "U"), "far-1");
  cachefile::StoreSelected.Store(true);
}

TEST(Apply, WithoutForceOnlyNamedListenersChange) {
  uint16_t port = testing::FreePort();
  auto forced = config::Parse("mixed-port: " + std::to_string(port) + "\nallow-lan: false\n");
  ASSERT_TRUE(forced) << forced.error().Message();
  ApplyConfig(*forced, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  auto reload = config::Parse(
      "mixed-port: 0\nallow-lan: true\n"
      "listeners:\n  - {name: named, type: http, listen: 127.0.0.1, port: 0}\n");
  ASSERT_TRUE(reload) << reload.error().Message();
  ApplyConfig(*reload, false);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  EXPECT_FALSE(listener::AllowLan());
  EXPECT_TRUE(listener::GetInbounds().contains("named"));
  auto none = config::Parse("mixed-port: 0\n");
  ASSERT_TRUE(none);
  ApplyConfig(*none, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  EXPECT_FALSE(listener::GetInbounds().contains("named"));
}

TEST(Apply, TunThatCannotStartIsReportedOff) {
  // A device name the kernel refuses: the start fails before it touches this machine.
  auto cfg = config::Parse("tun: {enable: true, device: a-name-longer-than-sixteen, mtu: 1400}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ApplyConfig(*cfg, false);
  config::General g = GetGeneral();
  EXPECT_FALSE(g.Tun.Enable);
  EXPECT_EQ(g.Tun.Device, "a-name-longer-than-sixteen");
  EXPECT_EQ(g.Tun.MTU, 1400);
}

TEST(Apply, DnsIsInstalledKeepsFakeAddressesAcrossReloadsAndIsCleared) {
  const std::string doc =
      "hosts: {fixed.test: 10.1.2.3}\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: ['udp://127.0.0.1:9']\n"
      "  default-nameserver: ['127.0.0.1:9']\n";
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ApplyConfig(*cfg, false);
  ASSERT_TRUE(resolver::GlobalResolver.Load());
  ASSERT_TRUE(resolver::GlobalDnsService.Load());
  auto first = std::dynamic_pointer_cast<dns::server::ResolverEnhancer>(resolver::GlobalEnhancer.Load());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->FakeIPEnabled());
  netip::IPAddr fake = first->fakeIPPool()->Lookup("kept.test");
  EXPECT_TRUE(resolver::GlobalHosts.Load()->Search("fixed.test", false).has_value());

  auto again = config::Parse(doc);
  ASSERT_TRUE(again);
  ApplyConfig(*again, false);
  auto second = std::dynamic_pointer_cast<dns::server::ResolverEnhancer>(resolver::GlobalEnhancer.Load());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->FindHostByIP(fake), std::make_pair(std::string("kept.test"), true));

  auto off = config::Parse("");
  ASSERT_TRUE(off);
  ApplyConfig(*off, false);
  EXPECT_FALSE(resolver::GlobalResolver.Load());
  EXPECT_FALSE(resolver::GlobalEnhancer.Load());
  EXPECT_FALSE(resolver::GlobalDnsService.Load());
  EXPECT_FALSE(resolver::GlobalProxyResolver.Load());
}

}  // namespace
}  // namespace veltrane::hub
