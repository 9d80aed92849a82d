#include "app/takeover/takeover.h"

#include "app/config/settings.h"
#include "app/config/store.h"
#include "app/events/emitter.h"
#include "app/kernel_api/configs.h"
#include "app/kernel_api/pipe.h"
#include "app/logging/log.h"
#include "app/sysproxy/sysproxy.h"

#include <fmt/format.h>

#include <algorithm>

namespace tamrix::takeover {
namespace {

using kernel_api::ControlPipe;

constexpr std::string_view kBuiltinBypass[] = {
    "127.0.0.1", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "localhost", "*.local", "*.sentry.io", "<local>",
};

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Never fails the apply. The engine's proxy list is read once the control
// client serves GET /proxies; until then the reading is reported missing.
void LogProxyGroupDiagnostics() {
  log::Warn(kTarget, "takeover: could not read /proxies for diagnostics",
            {{"error", AppError::Kernel("GET /proxies is not served by this control client yet").Display()}});
}

// The listener the system proxy points at: mixed-port, else the HTTP port.
AppResult<uint16_t> SelectPort(const kernel_api::ConfigsResponse& c) {
  int64_t selected = c.mixed_port > 0 ? c.mixed_port : c.port > 0 ? c.port : 0;
  if (selected == 0) {
    return Fail(AppError::Kernel(fmt::format(
        "kernel has no proxy listener enabled (mixed-port={}, port={}); check the subscription YAML", c.mixed_port,
        c.port)));
  }
  if (selected > 65535) return Fail(AppError::Kernel(fmt::format("kernel listener port {} out of u16 range", selected)));
  return static_cast<uint16_t>(selected);
}

asio::awaitable<AppResult<void>> ApplySysProxy(AppHandle app, std::vector<std::string> bypass) {
  if (TakeoverIsDryRun()) {
    log::Info(kTarget, "takeover[dry-run]: would point system proxy at kernel listener; OS left untouched");
    co_return AppResult<void>();
  }
  auto get = kernel_api::GetConfigs(ControlPipe::ForApp(*app));
  auto configs = co_await std::move(get);
  if (!configs) co_return Fail(std::move(configs).error());
  auto port = SelectPort(*configs);
  if (!port) co_return Fail(std::move(port).error());
  log::Info(kTarget, "takeover[sysproxy]: pointing OS proxy at kernel listener",
            {{"mode", configs->mode},
             {"mixed_port", std::to_string(configs->mixed_port)},
             {"http_port", std::to_string(configs->port)},
             {"socks_port", std::to_string(configs->socks_port)},
             {"selected_port", std::to_string(*port)},
             {"bypass", Join(bypass, ",")}});
  LogProxyGroupDiagnostics();
  // Written first, so a crash after the switch leaves a way back.
  if (auto rec = sysproxy::WriteRestoreRecord(*app, *port); !rec) {
    log::Warn(kTarget, "takeover: sysproxy restore record not written (continuing)", {{"error", rec.error().Display()}});
  }
  sysproxy::ProxyTarget t;
  t.mode = sysproxy::TargetMode::Manual;
  t.host = "127.0.0.1";
  t.port = *port;
  t.bypass = std::move(bypass);
  auto apply = sysproxy::ApplySystemProxy(app, std::move(t));
  auto r = co_await std::move(apply);
  if (!r) {
    log::Error(kTarget, "takeover[sysproxy]: helper apply FAILED", {{"error", r.error().Display()}});
    co_return r;
  }
  log::Info(kTarget, "takeover[sysproxy]: helper applied system proxy OK", {{"port", std::to_string(*port)}});
  co_return r;
}

asio::awaitable<AppResult<void>> ApplyTun(AppHandle app, std::shared_ptr<kernel::Supervisor> sup) {
  if (TakeoverIsDryRun()) {
    log::Info(kTarget, "takeover[dry-run]: would enable TUN; OS left untouched");
    co_return AppResult<void>();
  }
  auto clear = sysproxy::ClearSystemProxy(app);
  if (auto c = co_await std::move(clear); !c) {
    log::Warn(kTarget, "takeover: sysproxy clear before TUN failed; continuing", {{"error", c.error().Display()}});
  }
  LogProxyGroupDiagnostics();
  auto enable = kernel::EnableTun(*sup, ControlPipe::ForApp(*app));
  auto r = co_await std::move(enable);
  if (!r) {
    log::Error(kTarget, "takeover: TUN enable FAILED", {{"error", r.error().Display()}});
    co_return r;
  }
  log::Info(kTarget, "takeover: TUN enabled (kernel opened utun device)");
  co_return r;
}

// TUN off over this instance's pipe; a failure is logged and returned.
asio::awaitable<AppResult<void>> TunOff(const AppHandle& app, std::string_view message) {
  auto patch = kernel_api::PatchTunEnable(ControlPipe::ForApp(*app), false);
  auto r = co_await std::move(patch);
  if (!r) log::Warn(kTarget, message, {{"error", r.error().Display()}});
  co_return r;
}

}  // namespace

std::vector<std::string> TakeoverBypassList(App& app) {
  std::vector<std::string> list(std::begin(kBuiltinBypass), std::end(kBuiltinBypass));
  auto st = app.state().Get<config::SettingsState>();
  if (!st) return list;
  std::lock_guard lk(st->mu);
  const auto& section = st->doc.sysproxy;
  if (!section || !section->is_object()) return list;
  const auto* bypass = section->as_object().if_contains("bypass");
  if (!bypass || !bypass->is_array()) return list;
  for (const auto& e : bypass->as_array()) {
    if (!e.is_string()) continue;
    std::string t(config::TrimSpace(std::string_view(e.as_string())));
    if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) continue;
    list.push_back(std::move(t));
  }
  return list;
}

asio::awaitable<AppResult<void>> ApplyTakeover(AppHandle app, TakeoverKind kind, std::vector<std::string> bypass,
                                               std::shared_ptr<kernel::Supervisor> sup) {
  if (kind == TakeoverKind::None) co_return AppResult<void>();
  auto running = kernel::RequireKernelRunning(*sup, "cannot apply takeover");
  if (auto r = co_await std::move(running); !r) co_return r;
  if (kind == TakeoverKind::SysProxy) {
    auto op = ApplySysProxy(std::move(app), std::move(bypass));
    co_return co_await std::move(op);
  }
  auto op = ApplyTun(std::move(app), std::move(sup));
  co_return co_await std::move(op);
}

asio::awaitable<AppResult<std::string>> TakeoverApply(AppHandle app, TakeoverKind kind,
                                                      std::shared_ptr<kernel::Supervisor> sup) {
  auto lock = co_await TakeoverLock().Lock();
  auto bypass = TakeoverBypassList(*app);
  auto apply = ApplyTakeover(app, kind, std::move(bypass), sup);
  if (auto r = co_await std::move(apply); !r) co_return Fail(std::move(r).error());
  if (kind == TakeoverKind::Tun) co_await ApplyTunDnsOverride(app);
  auto next = AfterApply(ReadActive(), kind, NowUnixMs());
  WriteActive(next);
  co_return SessionJson(next);
}

asio::awaitable<std::string> TakeoverGetSession() {
  auto lock = co_await TakeoverLock().Lock();
  co_return SessionJson(ReadActive());
}

asio::awaitable<AppResult<void>> RevertTakeoverKind(AppHandle app, TakeoverKind kind) {
  if (kind == TakeoverKind::None) co_return AppResult<void>();
  if (kind == TakeoverKind::Tun) {
    auto off = TunOff(app, "takeover: TUN disable PATCH failed (continuing)");
    (void)co_await std::move(off);
  }
  auto clear = sysproxy::ClearSystemProxy(app);
  co_return co_await std::move(clear);
}

asio::awaitable<AppResult<void>> ClearTakeover(AppHandle app, bool end_session, TakeoverKind kind) {
  auto lock = co_await TakeoverLock().Lock();
  AppResult<void> outcome;
  if (TakeoverIsDryRun()) {
    log::Info(kTarget, "takeover[dry-run]: clear is a no-op", {{"kind", std::string(KindDebug(kind))}});
  } else if (kind == TakeoverKind::Tun) {
    auto off = TunOff(app, "takeover: TUN disable PATCH failed (continuing)");
    auto tun = co_await std::move(off);
    auto clear = sysproxy::ClearSystemProxy(app);
    auto cleared = co_await std::move(clear);
    if (!tun) {
      log::Warn(kTarget, "takeover: leaving system DNS pinned \u2014 TUN disable not confirmed");
      outcome = std::move(tun);
    } else {
      co_await RestoreTunDns(app);
      outcome = std::move(cleared);
    }
  } else {
    auto revert = RevertTakeoverKind(app, kind);
    outcome = co_await std::move(revert);
  }
  ActiveTakeover s = ReadActive();
  if (outcome) {
    s.active_kind = TakeoverKind::None;
    if (end_session) s.connected_since_ms.reset();
  } else if (!end_session) {
    s.active_kind = TakeoverKind::None;
  }
  WriteActive(s);
  co_return outcome;
}

asio::awaitable<AppResult<void>> TakeoverShutdown(AppHandle app, std::shared_ptr<kernel::Supervisor> sup) {
  auto lock = co_await TakeoverLock().Lock();
  AppResult<void> outcome;
  if (!TakeoverIsDryRun()) {
    auto clear = sysproxy::ClearSystemProxy(app);
    outcome = co_await std::move(clear);
  }
  // The supervisor's stop cannot fail: it returns once the engine ended.
  co_await kernel::SupervisorStop(*sup);
  co_await RestoreDnsAfterKernelStop(app);
  WriteActive(ActiveTakeover{});
  co_await SyncIdleTray(app);
  co_return outcome;
}

asio::awaitable<AppResult<void>> TakeoverSwitch(AppHandle app, TakeoverKind from, TakeoverKind to,
                                                std::shared_ptr<kernel::Supervisor> sup) {
  enum class Ending { Switched, Untouched, Dropped };
  auto lock = co_await TakeoverLock().Lock();
  Ending ending = Ending::Switched;
  bool tun_off = true;
  AppResult<void> result;
  if (TakeoverIsDryRun()) {
    log::Info(kTarget, "takeover[dry-run]: switch is a no-op",
              {{"from", std::string(KindDebug(from))}, {"to", std::string(KindDebug(to))}});
  } else {
    auto bypass = TakeoverBypassList(*app);
    AppResult<void> revert;
    if (from == TakeoverKind::Tun) {
      auto off = TunOff(app, "takeover[switch]: TUN disable PATCH failed");
      auto tun = co_await std::move(off);
      auto clear = sysproxy::ClearSystemProxy(app);
      auto cleared = co_await std::move(clear);
      tun_off = tun.ok();
      revert = !tun ? std::move(tun) : std::move(cleared);
    } else {
      auto rv = RevertTakeoverKind(app, from);
      revert = co_await std::move(rv);
    }
    if (!revert) {
      ending = from == TakeoverKind::Tun && tun_off ? Ending::Dropped : Ending::Untouched;
      result = std::move(revert);
    } else {
      auto apply = ApplyTakeover(app, to, std::move(bypass), sup);
      auto applied = co_await std::move(apply);
      if (!applied) {
        auto scrub = RevertTakeoverKind(app, to);
        if (auto s = co_await std::move(scrub); !s) {
          log::Warn(kTarget, "takeover[switch]: scrub of failed target mode also failed",
                    {{"error", s.error().Display()}});
        }
        ending = Ending::Dropped;
        result = std::move(applied);
      }
    }
    if (ending == Ending::Switched) {
      if (from != TakeoverKind::Tun && to == TakeoverKind::Tun) {
        co_await ApplyTunDnsOverride(app);
      } else if (from == TakeoverKind::Tun && tun_off && to != TakeoverKind::Tun) {
        co_await RestoreTunDns(app);
      }
    } else if (from == TakeoverKind::Tun && tun_off) {
      co_await RestoreTunDns(app);
    }
  }
  ActiveTakeover s = ReadActive();
  switch (ending) {
    case Ending::Switched:
      s = AfterApply(s, to, NowUnixMs());
      break;
    case Ending::Untouched:
      break;
    case Ending::Dropped:
      s.active_kind = TakeoverKind::None;
      break;
  }
  WriteActive(s);
  co_return result;
}

asio::awaitable<void> ApplyTunDnsOverride(AppHandle app) {
  if (TakeoverIsDryRun()) co_return;
  auto hooks = sysproxy::HooksFor(*app);
  auto cap = hooks->Capture(app);
  auto origin = co_await std::move(cap);
  if (auto saved = config::SaveDnsOrigin(*app, std::move(origin)); !saved) {
    log::Error(kTarget, "takeover: TUN DNS override failed (continuing)", {{"error", saved.error().Display()}});
    co_return;
  }
  auto set = hooks->Set(app, std::string(kPinnedResolver));
  co_await std::move(set);
}

asio::awaitable<AppResult<void>> RestoreDnsOrigin(AppHandle app) {
  if (TakeoverIsDryRun()) co_return AppResult<void>();
  auto origin = sysproxy::ReadDnsOrigin(*app);
  auto hooks = sysproxy::HooksFor(*app);
  if (origin) {
    auto set = hooks->Set(app, *origin);
    co_await std::move(set);
  } else {
    auto reset = hooks->Reset(app);
    co_await std::move(reset);
  }
  co_return config::SaveDnsOrigin(*app, std::nullopt);
}

asio::awaitable<void> RestoreTunDns(AppHandle app) {
  auto restore = RestoreDnsOrigin(app);
  if (auto r = co_await std::move(restore); !r) {
    log::Error(kTarget, "takeover: TUN DNS restore failed (will retry on next launch)", {{"error", r.error().Display()}});
  }
}

asio::awaitable<void> RestoreDnsAfterKernelStop(AppHandle app) {
  if (TakeoverIsDryRun()) co_return;
  if (!sysproxy::ReadDnsOrigin(*app)) co_return;
  log::Warn(kTarget, "takeover: kernel stopped with a TUN DNS override active; restoring system DNS");
  co_await RestoreTunDns(app);
}

asio::awaitable<void> SyncIdleTray(AppHandle app) {
  auto tray = app->state().Get<TrayStatusSync>();
  if (!tray) co_return;
  auto update = tray->UpdateTrayStatus(app);
  if (auto r = co_await std::move(update); !r) {
    log::Warn(kTarget, "takeover: idle tray sync failed", {{"error", r.error().Display()}});
  }
}

asio::awaitable<void> RecoverDnsAtStartup(AppHandle app) {
  if (TakeoverIsDryRun()) co_return;
  if (!sysproxy::ReadDnsOrigin(*app)) co_return;
  log::Info(kTarget, "takeover: recovering system DNS left overridden by a prior run");
  auto restore = RestoreDnsOrigin(app);
  if (auto r = co_await std::move(restore); !r) {
    log::Error(kTarget, "takeover: startup DNS recovery failed", {{"error", r.error().Display()}});
  }
}

asio::awaitable<void> RecoverSystemProxyAtStartup(AppHandle app) {
  if (TakeoverIsDryRun()) co_return;
  auto port = sysproxy::ReadRestoreRecord(*app);
  if (!port) {
    // A record that cannot be read names no port to compare with.
    sysproxy::RemoveRestoreRecord(*app);
    co_return;
  }
  auto lock = co_await TakeoverLock().Lock();
  // A takeover started meanwhile owns the proxy now.
  if (ActiveKind() != TakeoverKind::None) co_return;
  auto store = sysproxy::StoreFor(*app);
  auto read = store->Read();
  auto current = co_await std::move(read);
  if (!current) {
    log::Warn(kTarget, "takeover: could not read the system proxy a prior run left", {{"error", current.error().Display()}});
    co_return;
  }
  const bool ours = current->mode == sysproxy::ProxySetting::Mode::Manual && current->host == "127.0.0.1" &&
                    current->port == *port;
  if (!ours) {
    sysproxy::RemoveRestoreRecord(*app);
    co_return;
  }
  log::Info(kTarget, "takeover: clearing a system proxy a prior run left pointing at the engine",
            {{"port", std::to_string(*port)}});
  auto clear = sysproxy::ClearSystemProxy(app);
  if (auto r = co_await std::move(clear); !r) {
    log::Warn(kTarget, "takeover: startup sysproxy recovery failed", {{"error", r.error().Display()}});
  }
}

asio::awaitable<void> RecoverAtStartup(std::weak_ptr<App> weak) {
  // A task still queued when the runtime stops must not keep the
  // application (which owns the runtime) alive.
  auto app = weak.lock();
  if (!app) co_return;
  co_await RecoverDnsAtStartup(app);
  co_await RecoverSystemProxyAtStartup(app);
}

asio::awaitable<void> OnKernelDeathTakeover(AppHandle app, std::shared_ptr<kernel::Supervisor> sup) {
  auto lock = co_await TakeoverLock().Lock();
  auto status = co_await kernel::SupervisorStatus(*sup);
  if (status.state.kind != kernel::StateKind::Failed) co_return;
  co_await RestoreDnsAfterKernelStop(app);
  const bool dry = TakeoverIsDryRun();
  if (!dry && ActiveKind() == TakeoverKind::SysProxy) {
    log::Warn(kTarget, "takeover: kernel died with a SysProxy takeover active; clearing system proxy");
    auto clear = sysproxy::ClearSystemProxy(app);
    if (auto r = co_await std::move(clear); !r) {
      log::Warn(kTarget, "takeover: sysproxy clear on kernel death failed", {{"error", r.error().Display()}});
    }
  }
  ActiveTakeover s = ReadActive();
  s.active_kind = TakeoverKind::None;
  WriteActive(s);
  co_await SyncIdleTray(app);
}

asio::awaitable<void> KernelDeathWatcher(std::weak_ptr<App> weak, std::weak_ptr<kernel::Supervisor> weak_sup) {
  std::optional<runtime::WatchReceiver<kernel::KernelState>> rx;
  {
    auto sup = weak_sup.lock();
    if (!sup) co_return;
    auto subscribe = kernel::SupervisorSubscribe(*sup);
    rx.emplace(co_await std::move(subscribe));
  }
  // Only the receiver is held across the wait: the supervisor's end closes
  // its channel, which ends this task.
  for (;;) {
    if (auto awaited = co_await rx->Changed(); !awaited) break;
    if (rx->BorrowAndUpdate().kind != kernel::StateKind::Failed) continue;
    auto app = weak.lock();
    auto sup = weak_sup.lock();
    if (!app || !sup) co_return;
    co_await OnKernelDeathTakeover(app, sup);
  }
}

asio::awaitable<void> Link::ApplyTunDnsOverride(AppHandle app) { co_await takeover::ApplyTunDnsOverride(std::move(app)); }

asio::awaitable<void> Link::TunLost(AppHandle app, std::string error) {
  if (ActiveKind() != TakeoverKind::Tun) co_return;
  log::Error(kTarget, "takeover: TUN lost; the takeover ended", {{"error", error}});
  // With the TUN gone the pinned resolver is no longer ours to keep.
  co_await RestoreTunDns(app);
  ActiveTakeover s = ReadActive();
  s.active_kind = TakeoverKind::None;
  WriteActive(s);
  events::EmitText(*app, kTunFailedEvent, error);
  co_await SyncIdleTray(app);
}

}  // namespace tamrix::takeover
