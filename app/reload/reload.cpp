#include "app/reload/reload.h"

#include "app/config/store.h"
#include "app/custom_rules/lines.h"
#include "app/logging/log.h"
#include "app/reload/proxy_groups.h"

#include <boost/json/object.hpp>

#include <array>

namespace tamrix::reload {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::reload";

std::string_view StrategyDebug(uint8_t strategy) { return strategy == 1 ? "Restart" : "HotReload"; }

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The change a pass reports: the first engine-section change, else the first.
ReloadChange Reported(std::vector<ReloadChange>& changes) {
  for (auto& c : changes) {
    if (IsEngineSectionChange(c)) return std::move(c);
  }
  return std::move(changes.front());
}

// Merges and writes under the sync lock; the error is what the web UI sees.
// False when the subscription text was forgotten (sign-out) while the lock
// was awaited: its file must not come back.
asio::awaitable<AppResult<bool>> Recompose(AppHandle app, SyncLink* sync) {
  auto lock = co_await sync->SyncLock().Lock();
  auto reread = sync->CurrentRawYaml();
  auto current = co_await std::move(reread);
  if (!current) co_return false;
  const std::string& raw = *current;
  auto custom = CustomRuleLinesSnapshot(*app);
  auto local = SnapshotLocalSections(*app);
  auto [disabled, master] = SubscriptionDisabledLinesSnapshot(*app);
  auto host = PanelUrlHost(*app);
  auto merged = sync->MergeLocalSections(raw, local, custom, disabled, master, host);
  if (!merged) co_return Fail(AppError::Kernel("remerge failed: " + merged.error()));
  auto write = sync->WriteSubscribeYaml(app, *merged);
  auto written = co_await std::move(write);
  if (!written) co_return Fail(std::move(written).error());
  auto store = sync->StoreMerged(*merged);
  co_await std::move(store);
  auto groups = ReadProxyGroupsFromYaml(*merged);
  if (!groups.empty()) {
    if (auto saved = config::SaveProxyGroupsCache(*app, groups); !saved) {
      log::Warn("veltrane_lib::subscription::config", "proxy-groups cache update failed (non-fatal)",
                {{"error", saved.error().Display()}});
    }
  }
  co_return true;
}

}  // namespace

bool IsEngineSectionChange(const ReloadChange& c) {
  if (c.kind != ReloadChange::Kind::Section) return false;
  return c.section == "tun" || c.section == "dns" || c.section == "sniffer" || c.section == "kelvan";
}

void ReloadService::QueueReloadRequest(const AppHandle& app, ReloadChange change) {
  {
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(change));
  }
  if (running_.exchange(true)) return;
  app->runtime().Spawn(ReloadTask(app, shared_from_this()), "reload_task");
}

std::vector<ReloadChange> ReloadService::TakePending() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, {});
}

asio::awaitable<void> ReloadService::ReloadTask(std::weak_ptr<App> weak, std::shared_ptr<ReloadService> self) {
  for (;;) {
    co_await Pause(self->pause_);
    auto changes = self->TakePending();
    if (changes.empty()) {
      // Hand over: a change queued after the flag is cleared starts a task
      // of its own; one queued just before it is still ours.
      self->running_ = false;
      bool empty;
      {
        std::lock_guard lk(self->mu_);
        empty = self->pending_.empty();
      }
      if (empty || self->running_.exchange(true)) co_return;
      continue;
    }
    ReloadChange change = Reported(changes);
    log::Info(kTarget, "reload: local config change, recomposing", {{"change", change.Debug()}});
    auto app = weak.lock();
    if (!app) {
      self->running_ = false;
      co_return;
    }
    auto sync = app->state().Get<SyncLink>();
    if (!sync) continue;
    auto raw = co_await sync->CurrentRawYaml();
    if (!raw) {
      log::Info(kTarget, "reload: no subscription synced yet; change saved, will apply on next sync");
      continue;
    }
    auto recompose = Recompose(app, sync.get());
    auto recomposed = co_await std::move(recompose);
    if (!recomposed) {
      log::Warn(kTarget, "reload: remerge failed", {{"error", recomposed.error().Display()}});
      events::EmitText(*app, "config:reload-failed", recomposed.error().Display());
      continue;
    }
    if (!*recomposed) {
      log::Info(kTarget, "reload: subscription cleared meanwhile; nothing written");
      continue;
    }
    log::Info(kTarget, "reload: subscribe.yaml recomposed");
    auto apply = ReloadKernelConfig(app, change);
    auto outcome = co_await std::move(apply);
    if (!outcome) {
      log::Warn(kTarget, "reload: kernel reload failed", {{"error", outcome.error().Display()}});
      events::EmitText(*app, "config:reload-failed", outcome.error().Display());
      continue;
    }
    log::Info(kTarget, "reload: applied to kernel",
              {{"strategy", std::string(StrategyDebug(outcome->strategy))},
               {"applied", outcome->applied ? "true" : "false"}});
    events::EmitConfigReloaded(*app, *outcome);
  }
}

std::vector<std::string> CustomRuleLinesSnapshot(App& app) {
  std::vector<std::string> lines;
  auto settings = app.state().Get<config::SettingsState>();
  if (!settings) return lines;
  std::lock_guard lk(settings->mu);
  const auto& rules = settings->doc.custom_rules;
  if (!rules.master_enabled) return lines;
  for (const auto& r : rules.rules) {
    if (r.enabled) lines.push_back(custom_rules::CustomRuleLine(r));
  }
  return lines;
}

LocalSections SnapshotLocalSections(App& app) {
  LocalSections s;
  auto settings = app.state().Get<config::SettingsState>();
  if (!settings) return s;
  std::lock_guard lk(settings->mu);
  const auto& d = settings->doc;
  s.tun = d.tun;
  s.dns = d.dns;
  s.sniffer = d.sniffer;
  s.kelvan = d.kelvan;
  return s;
}

std::pair<std::vector<std::string>, bool> SubscriptionDisabledLinesSnapshot(App& app) {
  auto settings = app.state().Get<config::SettingsState>();
  if (!settings) return {{}, true};
  std::lock_guard lk(settings->mu);
  return {settings->doc.subscription_rules.disabled_lines, settings->doc.subscription_rules.master_enabled};
}

std::optional<std::string> PanelUrlHost(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  std::string_view authority = origin.substr(0, origin.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                               : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> PanelUrlHost(App& app) {
  auto origin = app.state().Get<PanelOrigin>();
  if (!origin) return std::nullopt;
  return PanelUrlHost(origin->PanelBaseUrl());
}

}  // namespace tamrix::reload
