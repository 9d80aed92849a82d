#include "core/hub/executor.h"

#include "core/listener/global/global.h"
#include "core/log/log.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <mutex>

namespace veltrane::hub {

namespace {

std::mutex g_apply_mu;

class Engine final : public Steps {
 public:
  void UpdateLogLevel(const config::Config& cfg) override { log::SetLevel(cfg.general.LogLevel); }
  void TunnelSuspend() override { tunnel::OnSuspend(); }
  void UpdateProxies(const config::Config& cfg) override {
    tunnel::UpdateProxies(cfg.Proxies, cfg.Providers);
  }
  void UpdateRules(const config::Config& cfg) override {
    // The very table the SUB-RULE rules were built against: they hold it weakly.
    tunnel::UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  }
  void UpdateGeneral(const config::Config& cfg) override {
    tunnel::SetMode(cfg.general.Mode);
    tunnel::SetFindProcessMode(cfg.general.FindProcessMode);
  }
  void UpdateListeners(const config::Config& cfg, bool force) override {
    if (!force) return;
    const config::General& g = cfg.general;
    listener::SetAllowLan(g.AllowLan);
    listener::SetBindAddress(g.BindAddress);
    auto t = tunnel::DefaultTunnel();
    listener::ReCreateHTTP(static_cast<int>(g.Port), t);
    listener::ReCreateSocks(static_cast<int>(g.SocksPort), t);
    listener::ReCreateRedir(static_cast<int>(g.RedirPort), t);
    listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), t);
    listener::ReCreateMixed(static_cast<int>(g.MixedPort), t);
  }
  void TunnelInner() override { tunnel::OnInnerLoading(); }
  void TunnelRunning() override { tunnel::OnRunning(); }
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

void Shutdown() { log::Warnln("Kelvan shutting down"); }

}  // namespace veltrane::hub
