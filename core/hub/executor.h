// Applying a parsed configuration to the running engine: every step in a
// fixed order under one lock; a step logs its own failure and the next one
// runs.
#pragma once

#include "core/config/config.h"
#include "core/config/general.h"

#include <string_view>

namespace veltrane::hub {

// One operation per step of an application. Steps whose subsystem is not
// part of this engine yet do nothing by default.
class Steps {
 public:
  virtual ~Steps() = default;
  virtual void UpdateLogLevel(const config::Config& cfg) = 0;
  virtual void TunnelSuspend() = 0;
  virtual void UpdateCustomCA(const config::Config& cfg) {}
  virtual void UpdateExperimental(const config::Config& cfg) {}
  virtual void UpdateUsers(const config::Config& cfg) {}
  virtual void UpdateProxies(const config::Config& cfg) = 0;
  virtual void UpdateRules(const config::Config& cfg) = 0;
  virtual void UpdateSniffer(const config::Config& cfg) {}
  virtual void UpdateHosts(const config::Config& cfg) {}
  virtual void UpdateGeneral(const config::Config& cfg) = 0;
  virtual void UpdateDNS(const config::Config& cfg) {}
  virtual void UpdateNTP(const config::Config& cfg) {}
  virtual void UpdateListeners(const config::Config& cfg, bool force) = 0;
  virtual void UpdateTun(const config::Config& cfg) {}
  virtual void UpdateTunnels(const config::Config& cfg) {}
  virtual void TunnelInner() = 0;
  virtual void LoadProxyProviders(const config::Config& cfg) {}
  virtual void PatchSelectGroup(const config::Config& cfg) {}
  virtual void LoadRuleProviders(const config::Config& cfg) {}
  virtual void ReclaimMemory() {}
  virtual void TunnelRunning() = 0;
  virtual void UpdateUpdaters(const config::Config& cfg) {}
  virtual void ResetResolverConnections() {}
};

// The steps that act on the engine's process-wide components.
Steps& EngineSteps();

// Runs every step in its order under the apply lock. Blocks the calling
// thread while the providers load, so it must not run on a worker.
void ApplyConfig(const config::Config& cfg, bool force, Steps& steps);
inline void ApplyConfig(const config::Config& cfg, bool force) { ApplyConfig(cfg, force, EngineSteps()); }

// Closes what the engine runs at its end and logs "Kelvan shutting down".
void Shutdown();

// The general settings in force, the body of the control API's
// configuration read.
config::General GetGeneral();

}  // namespace veltrane::hub
