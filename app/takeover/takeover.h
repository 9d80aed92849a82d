// The traffic takeover: apply, clear, shutdown, switch and the engine-death
// watcher, the DNS bookkeeping of TUN mode, the start-up recoveries, and
// the TakeoverLink the engine supervision and the configuration reload
// share the one takeover lock through. Every operation that changes the
// takeover holds TakeoverLock() from its first step to its last.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel/supervisor.h"
#include "app/kernel/takeover.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"
#include "app/takeover/state.h"

#include <memory>
#include <string>
#include <vector>

namespace tamrix::takeover {

inline constexpr std::string_view kTarget = "veltrane_lib::takeover";
// The resolver a TUN takeover hands the system DNS hook.
inline constexpr std::string_view kPinnedResolver = "1.1.1.1";
// The event that tells the web UI a TUN takeover ended because the engine
// could not start its TUN; the payload is the text for the user.
inline constexpr std::string_view kTunFailedEvent = "takeover:tun-failed";

// The tray's status update, registered by the tray; without one an idle
// sync does nothing.
class TrayStatusSync {
 public:
  virtual ~TrayStatusSync() = default;
  virtual asio::awaitable<AppResult<void>> UpdateTrayStatus(AppHandle app) = 0;
};

// The built-in exceptions, then the settings' "sysproxy"."bypass" texts
// (trimmed, empty and repeated ones skipped).
std::vector<std::string> TakeoverBypassList(App& app);

// Routes traffic through the engine by kind; neither takes the lock nor
// writes the record.
asio::awaitable<AppResult<void>> ApplyTakeover(AppHandle app, TakeoverKind kind, std::vector<std::string> bypass,
                                               std::shared_ptr<kernel::Supervisor> sup);
// "takeover_apply": the session JSON.
asio::awaitable<AppResult<std::string>> TakeoverApply(AppHandle app, TakeoverKind kind,
                                                      std::shared_ptr<kernel::Supervisor> sup);
// "takeover_get_session": waits for the lock.
asio::awaitable<std::string> TakeoverGetSession();

asio::awaitable<AppResult<void>> ClearTakeover(AppHandle app, bool end_session, TakeoverKind kind);
asio::awaitable<AppResult<void>> RevertTakeoverKind(AppHandle app, TakeoverKind kind);
asio::awaitable<AppResult<void>> TakeoverShutdown(AppHandle app, std::shared_ptr<kernel::Supervisor> sup);
asio::awaitable<AppResult<void>> TakeoverSwitch(AppHandle app, TakeoverKind from, TakeoverKind to,
                                                std::shared_ptr<kernel::Supervisor> sup);

// The DNS bookkeeping of TUN mode; none of them fails its caller.
asio::awaitable<void> ApplyTunDnsOverride(AppHandle app);
asio::awaitable<void> RestoreTunDns(AppHandle app);
asio::awaitable<AppResult<void>> RestoreDnsOrigin(AppHandle app);
asio::awaitable<void> RestoreDnsAfterKernelStop(AppHandle app);
asio::awaitable<void> SyncIdleTray(AppHandle app);

// Start-up: a recorded dnsOrigin is restored; a system proxy that a crashed
// run left pointing at the engine's loopback port is cleared.
asio::awaitable<void> RecoverDnsAtStartup(AppHandle app);
asio::awaitable<void> RecoverSystemProxyAtStartup(AppHandle app);
// Both, in that order, for as long as the application exists.
asio::awaitable<void> RecoverAtStartup(std::weak_ptr<App> app);

// Follows the supervisor's state; each failed state runs the handler.
asio::awaitable<void> KernelDeathWatcher(std::weak_ptr<App> app, std::weak_ptr<kernel::Supervisor> sup);
asio::awaitable<void> OnKernelDeathTakeover(AppHandle app, std::shared_ptr<kernel::Supervisor> sup);

class Link : public kernel::TakeoverLink {
 public:
  runtime::AsyncMutex& Lock() override { return TakeoverLock(); }
  bool TunActive() override { return ActiveKind() == TakeoverKind::Tun; }
  bool DryRun() override { return TakeoverIsDryRun(); }
  asio::awaitable<void> ApplyTunDnsOverride(AppHandle app) override;
  asio::awaitable<void> TunLost(AppHandle app, std::string error) override;
};

}  // namespace tamrix::takeover
