#include "core/hub/executor.h"

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/settings.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/common/memory/memory.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/auth.h"
#include "core/component/ca/ca.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/resolver/resolver.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/component/updater/updater.h"
#include "core/config/general.h"
#include "core/config/tun_listener.h"
#include "core/dns/server/enhancer.h"
#include "core/dns/server/handler.h"
#include "core/dns/server/server.h"
#include "core/listener/base/auth.h"
#include "core/listener/base/listen.h"
#include "core/listener/global/global.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/ntp/service.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrane::hub {

namespace {

// The tuic-server section as the TUIC listener's record.
listener::config::TuicServer TuicRecord(const config::TuicServer& t) {
  listener::config::TuicServer r;
  r.Enable = t.Enable;
  r.Listen = t.Listen;
  r.Token = t.Token;
  r.Users = t.Users;
  r.Certificate = t.Certificate;
  r.PrivateKey = t.PrivateKey;
  r.ClientAuthType = t.ClientAuthType;
  r.ClientAuthCert = t.ClientAuthCert;
  r.EchKey = t.EchKey;
  r.CongestionController = t.CongestionController;
  r.MaxIdleTime = static_cast<int>(t.MaxIdleTime);
  r.AuthenticationTimeout = static_cast<int>(t.AuthenticationTimeout);
  r.ALPN = t.ALPN;
  r.MaxUdpRelayPacketSize = static_cast<int>(t.MaxUdpRelayPacketSize);
  r.MaxDatagramFrameSize = static_cast<int>(t.MaxDatagramFrameSize);
  r.CWND = static_cast<int>(t.CWND);
  r.BBRProfile = t.BBRProfile;
  return r;
}

std::mutex g_apply_mu;

// Starts Initial of every provider in a task of its own and waits for all.
template <typename Table>
void LoadProviders(const Table& providers, std::string_view kind) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto wait = std::make_shared<Wait>();
  wait->left = providers.size();
  for (const auto& [name, pd] : providers) {
    if (pd->VehicleType() == constant::provider::VehicleType::kCompatible) {
      log::Infoln("Start initial compatible provider {}", name);
    } else {
      log::Infoln("Start initial provider {}", name);
    }
    auto task = [](auto pd, std::string kind, std::shared_ptr<Wait> wait) -> asio::awaitable<void> {
      Error err = co_await pd->Initial();
      if (err) log::Errorln("initial {} provider {} error: {}", kind, pd->Name(), err);
      std::lock_guard lock(wait->mu);
      if (--wait->left == 0) wait->cv.notify_all();
    };
    runtime::Spawn(listener::PickExecutor(), task(pd, std::string(kind), wait), "provider initial");
  }
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->left == 0; });
}

void UpdateDNS(const config::DNS& c, bool generalIPv6) {
  auto ex = listener::PickExecutor();
  if (!c.Enable) {
    resolver::GlobalResolver.Store(nullptr);
    resolver::GlobalEnhancer.Store(nullptr);
    resolver::GlobalDnsService.Store(nullptr);
    resolver::GlobalProxyResolver.Store(nullptr);
    resolver::GlobalDirectResolver.Store(nullptr);
    dns::server::ReCreateServer(ex, "", nullptr, nullptr);
    return;
  }
  bool ipv6 = generalIPv6 && c.IPv6;
  dns::Config rc;
  rc.Main = c.NameServer;
  rc.Fallback = c.Fallback;
  rc.Default = c.DefaultNameserver;
  rc.ProxyServer = c.ProxyServerNameserver;
  rc.DirectServer = c.DirectNameServer;
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6Timeout = c.IPv6Timeout;
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.FallbackLazyQuery = c.FallbackLazyQuery;
  rc.NameServerPolicy = c.NameServerPolicy;
  rc.ProxyServerPolicy = c.ProxyServerPolicy;
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = static_cast<int>(c.CacheMaxSize);
  dns::ResolversPtr resolvers = dns::NewResolver(std::move(rc));

  auto enhancer = dns::server::ResolverEnhancer::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6,
                                                             c.FakeIPSkipper, static_cast<int>(c.FakeIPTTL),
                                                             c.UseHosts);
  // Fake-IP mappings survive a reload.
  if (auto old = std::dynamic_pointer_cast<dns::server::ResolverEnhancer>(resolver::GlobalEnhancer.Load())) {
    enhancer->PatchFrom(*old);
  }
  auto service = std::make_shared<dns::server::Service>(dns::server::newHandler(resolvers, enhancer));

  resolver::GlobalResolver.Store(resolvers);
  resolver::GlobalEnhancer.Store(enhancer);
  resolver::GlobalDnsService.Store(service);
  resolver::GlobalUseSystemHosts.Store(c.UseSystemHosts);
  auto usable = [&](const std::shared_ptr<dns::Resolver>& r) -> resolver::ResolverPtr {
    if (r && r->Invalid()) return r;
    return resolvers->Main;
  };
  resolver::GlobalProxyResolver.Store(usable(resolvers->ProxyResolver));
  resolver::GlobalDirectResolver.Store(usable(resolvers->DirectResolver));

  auto lc = std::make_shared<adapter::inbound::ListenConfig>();
  lc->SetRouteMark(static_cast<int32_t>(c.ListenRoutingMark));
  dns::server::ReCreateServer(ex, c.Listen, lc, service);
}

class Engine final : public Steps {
 public:
  void UpdateLogLevel(const config::Config& cfg) override { log::SetLevel(cfg.general.LogLevel); }
  void TunnelSuspend() override { tunnel::OnSuspend(); }
  void UpdateCustomCA(const config::Config& cfg) override { ca::ApplyCustomCertificates(cfg.tls.CustomTrustCert); }
  void UpdateExperimental(const config::Config& cfg) override {
    // No QUIC transport in this build: its two switches have nothing to act on.
    resolver::GlobalIP4PConvert.Store(cfg.experimental.IP4PEnable);
  }
  void UpdateUsers(const config::Config& cfg) override {
    std::vector<auth::AuthUser> users;
    for (const config::User& u : cfg.Users) users.push_back({u.Name, u.Password});
    listener::GlobalAuthStore()->SetAuthenticator(auth::NewAuthenticator(users));
    if (!users.empty()) log::Infoln("Authentication of local server updated");
  }
  void UpdateProxies(const config::Config& cfg) override { tunnel::UpdateProxies(cfg.Proxies, cfg.Providers); }
  void UpdateRules(const config::Config& cfg) override {
    // The very table the SUB-RULE rules were built against: they hold it weakly.
    tunnel::UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  }
  void UpdateSniffer(const config::Config& cfg) override {
    auto [dispatcher, err] = sniffer::NewDispatcher(cfg.Sniffer);
    if (err) log::Warnln("initial sniffer failed, err:{}", err);
    tunnel::UpdateSniffer(dispatcher);
    if (cfg.Sniffer.Enable) {
      log::Infoln("Sniffer is loaded and working");
    } else {
      log::Infoln("Sniffer is closed");
    }
  }
  void UpdateHosts(const config::Config& cfg) override { resolver::GlobalHosts.Store(cfg.Hosts); }
  void UpdateGeneral(const config::Config& cfg) override { config::UpdateGeneral(cfg.general, true); }
  void UpdateDNS(const config::Config& cfg) override { hub::UpdateDNS(cfg.dns, cfg.general.IPv6); }
  void UpdateNTP(const config::Config& cfg) override {
    const config::NTP& n = cfg.ntp;
    std::string server = n.Enable && !n.Server.empty() ? ntp::JoinServer(n.Server, n.Port) : "";
    ntp::ReCreateNTPService(server, n.Enable ? n.Interval : 0, n.DialerProxy, tunnel::DefaultTunnel(),
                            n.WriteToSystem, listener::PickExecutor());
  }
  void UpdateListeners(const config::Config& cfg, bool force) override {
    auto t = tunnel::DefaultTunnel();
    listener::PatchInboundListeners(cfg.Listeners, t, true);
    if (!force) return;
    const config::General& g = cfg.general;
    listener::SetAllowLan(g.AllowLan);
    adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
    adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
    adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
    listener::SetBindAddress(g.BindAddress);
    listener::ReCreateHTTP(static_cast<int>(g.Port), t);
    listener::ReCreateSocks(static_cast<int>(g.SocksPort), t);
    listener::ReCreateRedir(static_cast<int>(g.RedirPort), t);
    listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), t);
    listener::ReCreateMixed(static_cast<int>(g.MixedPort), t);
    listener::ReCreateShadowSocks(g.ShadowSocksConfig, t);
    listener::ReCreateVmess(g.VmessConfig, t);
    listener::ReCreateTuic(TuicRecord(g.TuicServer), t);
  }
  void UpdateTun(const config::Config& cfg) override {
    config::ReCreateTun(cfg.general.Tun, tunnel::DefaultTunnel());
  }
  void UpdateTunnels(const config::Config& cfg) override {
    listener::PatchTunnel(cfg.Tunnels, tunnel::DefaultTunnel());
  }
  void TunnelInner() override {
    tunnel::OnInnerLoading();
    listener::inner::New(tunnel::DefaultTunnel());
  }
  void LoadProxyProviders(const config::Config& cfg) override { LoadProviders(cfg.Providers, "proxy"); }
  void PatchSelectGroup(const config::Config& cfg) override {
    cachefile::StoreSelected.Store(cfg.profile.StoreSelected);
    if (!cfg.profile.StoreSelected) return;
    auto cache = cachefile::Cache();
    if (!cache) return;
    auto selected = cache->SelectedMap();
    if (!selected) return;
    for (const auto& [name, proxy] : cfg.Proxies) {
      auto it = selected->find(name);
      if (it == selected->end()) continue;
      auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(proxy->Adapter().get());
      if (group != nullptr) group->ForceSet(it->second);
    }
  }
  void LoadRuleProviders(const config::Config& cfg) override { LoadProviders(cfg.RuleProviders, "rule"); }
  void ReclaimMemory() override { memory::ReleaseFree(); }
  void TunnelRunning() override { tunnel::OnRunning(); }
  void UpdateUpdaters(const config::Config& cfg) override {
    config::SetGeoAutoUpdate(cfg.general.GeoAutoUpdate, cfg.general.GeoUpdateInterval);
    updater::SetGeoAutoUpdate(cfg.general.GeoAutoUpdate);
    updater::SetGeoUpdateInterval(cfg.general.GeoUpdateInterval);
    const auto& c = cfg.controller;
    auto ui = std::make_shared<updater::UIUpdater>(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
    updater::SetCurrentUI(ui);
    // A download may take up to its deadline; the apply does not wait.
    std::thread([ui] { ui->AutoDownloadUI(); }).detach();
  }
  void ResetResolverConnections() override { resolver::ResetConnection(); }
};

}  // namespace

Steps& EngineSteps() {
  static Engine engine;
  return engine;
}

void ApplyConfig(const config::Config& cfg, bool force, Steps& s) {
  std::lock_guard lock(g_apply_mu);
  s.UpdateLogLevel(cfg);
  s.TunnelSuspend();
  s.UpdateCustomCA(cfg);
  s.UpdateExperimental(cfg);
  s.UpdateUsers(cfg);
  s.UpdateProxies(cfg);
  s.UpdateRules(cfg);
  s.UpdateSniffer(cfg);
  s.UpdateHosts(cfg);
  s.UpdateGeneral(cfg);
  s.UpdateDNS(cfg);
  s.UpdateNTP(cfg);
  s.UpdateListeners(cfg, force);
  s.UpdateTun(cfg);
  s.UpdateTunnels(cfg);
  s.TunnelInner();
  s.LoadProxyProviders(cfg);
  s.PatchSelectGroup(cfg);
  s.LoadRuleProviders(cfg);
  s.ReclaimMemory();
  s.TunnelRunning();
  s.UpdateUpdaters(cfg);
  s.ResetResolverConnections();
}

void Shutdown() {
  config::CloseTun();
  if (auto enhancer = resolver::GlobalEnhancer.Load()) enhancer->StoreFakePoolState();
  // The process ends right after this without running destructors: what
  // the cache file's writer still holds (a group choice made a moment ago,
  // the fake-IP pool just stored) is written first.
  if (auto cache = cachefile::Cache()) cache->Flush();
  log::Warnln("Kelvan shutting down");
}

config::General GetGeneral() { return config::GetGeneral(); }

}  // namespace veltrane::hub
