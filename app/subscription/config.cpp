#include "app/subscription/config.h"

#include "app/config/store.h"
#include "app/events/emitter.h"
#include "app/json/writer.h"
#include "app/kernel/version.h"
#include "app/logging/log.h"
#include "app/reload/proxy_groups.h"
#include "app/subscription/fetch_error.h"
#include "app/subscription/merge_sections.h"
#include "app/subscription/writer.h"

#include <chrono>
#include <mutex>

namespace tamrix::subscription {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::subscription::config";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The engine's version for the User-Agent: probed until one probe succeeds,
// one probe at a time.
struct VersionCache {
  runtime::AsyncMutex probing;
  std::mutex mu;
  std::optional<std::string> version;
};
VersionCache& CoreVersionCache() {
  static VersionCache* c = new VersionCache;
  return *c;
}

std::optional<std::string> CachedVersion() {
  auto& c = CoreVersionCache();
  std::lock_guard lk(c.mu);
  return c.version;
}

asio::awaitable<std::string> UserAgent(AppHandle app) {
  std::string agent = "veltrane/" + app->context().version;
  if (auto v = CachedVersion()) co_return agent + " veltrane-core/" + *v;
  auto& c = CoreVersionCache();
  auto permit = co_await c.probing.Lock();
  if (auto v = CachedVersion()) co_return agent + " veltrane-core/" + *v;
  auto probe = kernel::CoreVersionInstalled(app);
  auto version = co_await std::move(probe);
  if (!version) {
    log::Warn("veltrane_lib::core_update",
              "core version probe failed \u2014 subscription User-Agent degrades to app-only; panel will not see the "
              "kernel version",
              {{"error", version.error().Display()}});
    co_return agent;
  }
  {
    std::lock_guard lk(c.mu);
    c.version = *version;
  }
  co_return agent + " veltrane-core/" + *version;
}

struct FetchOutcome {
  enum class Kind { Fetched, Unauthorized, Blocked, Transient } kind;
  std::string text;  // fetched text, or the 402 message
  FetchError error{};
};

asio::awaitable<FetchOutcome> Fetch(AppHandle app, http::ApiClient client, SyncManager& m) {
  auto session = LoadSessionForFetch(m.store());
  if (!session) {
    auto kind = session.error().kind == FetchError::Kind::Unauthorized ? FetchOutcome::Kind::Unauthorized
                                                                       : FetchOutcome::Kind::Transient;
    co_return FetchOutcome{kind, {}, session.error()};
  }
  auto ua_task = UserAgent(app);
  std::string ua = co_await std::move(ua_task);
  auto first_task = http::ApiGetText(client, std::string(kSubscribePath), session->access_token, ua);
  auto first = co_await std::move(first_task);
  if (first) co_return FetchOutcome{FetchOutcome::Kind::Fetched, std::move(*first)};
  const http::ApiError& e = first.error();
  if (e.kind() == http::ApiError::Kind::Server && e.status() == 401) {
    log::Info(kTarget, "sync-manager: 401 on /subscribe \u2014 refreshing + retrying");
    auto refresh = RefreshForFetch(m.store(), client);
    auto fresh = co_await std::move(refresh);
    if (!fresh) {
      auto kind = fresh.error().kind == FetchError::Kind::Unauthorized ? FetchOutcome::Kind::Unauthorized
                                                                     : FetchOutcome::Kind::Transient;
      co_return FetchOutcome{kind, {}, fresh.error()};
    }
    auto second_task = http::ApiGetText(client, std::string(kSubscribePath), fresh->access_token, ua);
    auto second = co_await std::move(second_task);
    if (second) co_return FetchOutcome{FetchOutcome::Kind::Fetched, std::move(*second)};
    FetchError fe = FetchErrorFromApi(second.error(), "retry: ");
    auto kind = fe.kind == FetchError::Kind::Unauthorized ? FetchOutcome::Kind::Unauthorized
                                                        : FetchOutcome::Kind::Transient;
    co_return FetchOutcome{kind, {}, std::move(fe)};
  }
  if (e.kind() == http::ApiError::Kind::Server && e.status() == 402) {
    co_return FetchOutcome{FetchOutcome::Kind::Blocked, e.text()};
  }
  co_return FetchOutcome{FetchOutcome::Kind::Transient, {}, FetchErrorFromApi(e, "")};
}

asio::awaitable<void> EmitState(AppHandle app, SyncManager& m) {
  auto snap_task = m.Snapshot();
  ConfigSyncSnapshot snap = co_await std::move(snap_task);
  events::EmitUnlessExiting(*app, "config:state-changed", snap.ToJson());
}

std::string TriggerObject(SyncTrigger t, std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
  json::Writer w;
  w.BeginObject().Key("trigger").String(TriggerJsonName(t));
  for (const auto& [k, v] : more) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string_view TriggerJsonName(SyncTrigger t) {
  switch (t) {
    case SyncTrigger::Bootstrap: return "bootstrap";
    case SyncTrigger::Manual: return "manual";
    case SyncTrigger::IntervalTimer: return "interval-timer";
    case SyncTrigger::AvailabilityRestored: return "availability-restored";
  }
  return "manual";
}

std::string_view TriggerLogName(SyncTrigger t) {
  switch (t) {
    case SyncTrigger::Bootstrap: return "Bootstrap";
    case SyncTrigger::Manual: return "Manual";
    case SyncTrigger::IntervalTimer: return "IntervalTimer";
    case SyncTrigger::AvailabilityRestored: return "AvailabilityRestored";
  }
  return "Manual";
}

std::string ConfigSyncSnapshot::ToJson() const {
  json::Writer w;
  w.BeginObject().Key("has_yaml").Bool(has_yaml).Key("last_synced_at_ms");
  if (last_synced_at_ms) {
    w.Int(*last_synced_at_ms);
  } else {
    w.Null();
  }
  w.Key("last_synced_from");
  if (last_synced_from) {
    w.String(TriggerJsonName(*last_synced_from));
  } else {
    w.Null();
  }
  w.Key("last_error");
  if (last_error) {
    w.String(*last_error);
  } else {
    w.Null();
  }
  w.Key("interval").String(config::SyncIntervalName(interval)).Key("is_syncing").Bool(is_syncing).EndObject();
  return w.Take();
}

SyncManager::SyncManager(std::shared_ptr<session_store::SessionStore> store, config::SyncInterval interval)
    : store_(std::move(store)), shared_(std::make_shared<SyncShared>()) {
  shared_->state.interval = interval;
}

asio::awaitable<ConfigSyncSnapshot> SyncManager::Snapshot() {
  auto permit = co_await shared_->state_lock.Read();
  const SyncState& s = shared_->state;
  co_return ConfigSyncSnapshot{s.merged_yaml.has_value(), s.last_synced_at_ms, s.last_synced_from,
                               s.last_error,           s.interval,          s.is_syncing};
}

asio::awaitable<std::optional<std::string>> SyncManager::CurrentRawYaml() {
  auto permit = co_await shared_->state_lock.Read();
  co_return shared_->state.raw_yaml;
}

asio::awaitable<std::optional<std::string>> SyncManager::CurrentMergedYaml() {
  auto permit = co_await shared_->state_lock.Read();
  co_return shared_->state.merged_yaml;
}

asio::awaitable<std::optional<int64_t>> SyncManager::LastSyncedAtMs() {
  auto permit = co_await shared_->state_lock.Read();
  co_return shared_->state.last_synced_at_ms;
}

Expected<std::string, std::string> SyncManager::MergeLocalSections(const std::string& raw,
                                                                   const reload::LocalSections& local,
                                                                   const std::vector<std::string>& custom_rule_lines,
                                                                   const std::vector<std::string>& disabled_lines,
                                                                   bool disabled_master,
                                                                   const std::optional<std::string>& panel_host) {
  MergeInputs in{custom_rule_lines, disabled_lines, disabled_master, local, panel_host};
  auto merged = subscription::MergeLocalSections(raw, in);
  if (!merged) return Fail(merged.error().Display());
  return std::move(*merged);
}

asio::awaitable<AppResult<void>> SyncManager::WriteSubscribeYaml(AppHandle app, std::string merged) {
  return subscription::WriteSubscribeYaml(std::move(app), std::move(merged));
}

asio::awaitable<void> SyncManager::StoreMerged(std::string merged) {
  auto permit = co_await shared_->state_lock.Write();
  shared_->state.merged_yaml = std::move(merged);
  shared_->state.last_error.reset();
}

void RegisterSyncManager(App& app, std::shared_ptr<session_store::SessionStore> store) {
  config::SyncInterval interval = config::SyncInterval::SixHourly;
  if (auto settings = app.state().Get<config::SettingsState>()) {
    std::lock_guard lk(settings->mu);
    interval = settings->doc.sync.interval;
  }
  auto m = std::make_shared<SyncManager>(std::move(store), interval);
  app.state().Manage(m);
  app.state().Manage<reload::SyncLink>(m);
}

asio::awaitable<void> RecordSyncFailure(std::string message, SyncManager& m) {
  auto permit = co_await m.shared()->state_lock.Write();
  m.shared()->state.last_error = std::move(message);
  m.shared()->state.is_syncing = false;
}

asio::awaitable<void> ReportSyncFailure(std::string message, AppHandle app, SyncManager& m, SyncTrigger trigger) {
  auto record = RecordSyncFailure(message, m);
  co_await std::move(record);
  auto state = EmitState(app, m);
  co_await std::move(state);
  events::EmitUnlessExiting(*app, "config:sync-failed", TriggerObject(trigger, {{"message", message}}));
}

asio::awaitable<Expected<void, std::string>> RunSync(AppHandle app, http::ApiClient client,
                                                    std::shared_ptr<SyncManager> m, SyncTrigger trigger) {
  auto& shared = *m->shared();
  if (trigger == SyncTrigger::IntervalTimer) {
    bool inactive;
    {
      auto permit = co_await shared.state_lock.Read();
      inactive = shared.state.subscription_inactive;
    }
    if (inactive) {
      events::EmitUnlessExiting(*app, "config:sync-skipped",
                                "{\"reason\":\"subscription-inactive\",\"trigger\":\"interval-timer\"}");
      co_return Expected<void, std::string>();
    }
  }
  {
    auto permit = co_await shared.state_lock.Write();
    shared.state.is_syncing = true;
  }
  auto step1 = EmitState(app, *m);
  co_await std::move(step1);

  auto fetch = Fetch(app, client, *m);
  FetchOutcome outcome = co_await std::move(fetch);
  switch (outcome.kind) {
    case FetchOutcome::Kind::Unauthorized: {
      log::Warn(kTarget, "sync-manager: auth expired", {{"reason", outcome.error.reason}});
      auto step2 = RecordSyncFailure(outcome.error.message, *m);
      co_await std::move(step2);
      auto step3 = EmitState(app, *m);
      co_await std::move(step3);
      events::EmitText(*app, "auth:expired", outcome.error.message);
      if (auto teardown = app->state().Get<AuthTeardown>()) {
        auto down = teardown->RunAuthTeardown(app);
        co_await std::move(down);
      }
      co_return Fail(outcome.error.message);
    }
    case FetchOutcome::Kind::Blocked: {
      log::Info(kTarget, "sync-manager: subscription inactive (402)");
      {
        auto permit = co_await shared.state_lock.Write();
        shared.state.last_error = outcome.text;
        shared.state.is_syncing = false;
        shared.state.subscription_inactive = true;
      }
      auto step4 = EmitState(app, *m);
      co_await std::move(step4);
      events::EmitUnlessExiting(
          *app, "config:sync-blocked",
          TriggerObject(trigger, {{"reason", "subscription-inactive"}, {"message", outcome.text}}));
      co_return Fail(outcome.text);
    }
    case FetchOutcome::Kind::Transient: {
      log::Warn(kTarget, "sync-manager: transient failure", {{"reason", outcome.error.reason}});
      auto step5 = ReportSyncFailure(outcome.error.message, app, *m, trigger);
      co_await std::move(step5);
      co_return Fail(outcome.error.message);
    }
    case FetchOutcome::Kind::Fetched: break;
  }

  std::string raw = std::move(outcome.text);
  if (auto config = CheckSubscriptionConfig(raw); !config) {
    log::Warn(kTarget, "sync-manager: the answer is not a configuration", {{"error", config.error()}});
    auto refused = ReportSyncFailure(config.error(), app, *m, trigger);
    co_await std::move(refused);
    co_return Fail(config.error());
  }
  MergeInputs in;
  in.custom_rule_lines = reload::CustomRuleLinesSnapshot(*app);
  in.local = reload::SnapshotLocalSections(*app);
  std::tie(in.disabled_lines, in.master_enabled) = reload::SubscriptionDisabledLinesSnapshot(*app);
  in.panel_host = reload::PanelUrlHost(*app);
  auto merged = subscription::MergeLocalSections(raw, in);
  if (!merged) {
    log::Warn(kTarget, "sync-manager: merge failed", {{"error", merged.error().Display()}});
    std::string message = "merge failed: " + merged.error().Display();
    auto step6 = ReportSyncFailure(message, app, *m, trigger);
    co_await std::move(step6);
    co_return Fail(message);
  }

  auto persist = co_await shared.persist_lock.Lock();
  auto write = subscription::WriteSubscribeYaml(app, *merged);
  auto written = co_await std::move(write);
  if (!written) {
    log::Warn(kTarget, "sync-manager: persist failed", {{"error", written.error().Display()}});
    std::string message = "persist failed: " + written.error().Display();
    auto step7 = ReportSyncFailure(message, app, *m, trigger);
    co_await std::move(step7);
    co_return Fail(message);
  }
  auto groups = reload::ReadProxyGroupsFromYaml(*merged);
  {
    auto permit = co_await shared.state_lock.Write();
    shared.state.raw_yaml = std::move(raw);
    shared.state.merged_yaml = *merged;
    shared.state.last_synced_at_ms = NowMs();
    shared.state.last_synced_from = trigger;
    shared.state.last_error.reset();
    shared.state.is_syncing = false;
    shared.state.subscription_inactive = false;
  }
  if (!groups.empty()) {
    if (auto saved = config::SaveProxyGroupsCache(*app, groups); !saved) {
      log::Warn(kTarget, "proxy-groups cache update failed (non-fatal)", {{"error", saved.error().Display()}});
    }
  }
  auto snap_task = m->Snapshot();
  ConfigSyncSnapshot snap = co_await std::move(snap_task);
  log::Info(kTarget, "sync-manager: sync succeeded", {{"trigger", std::string(TriggerLogName(trigger))}});
  {
    json::Writer w;
    w.BeginObject().Key("trigger").String(TriggerJsonName(trigger)).Key("last_synced_at_ms");
    if (snap.last_synced_at_ms) {
      w.Int(*snap.last_synced_at_ms);
    } else {
      w.Null();
    }
    w.EndObject();
    events::EmitUnlessExiting(*app, "config:synced", w.str());
  }
  events::EmitUnlessExiting(*app, "config:state-changed", snap.ToJson());

  auto apply = reload::ReloadKernelConfig(app, config::ReloadChange::Subscription());
  auto applied = co_await std::move(apply);
  if (applied) {
    log::Info(kTarget, "sync: applied fresh YAML to kernel",
              {{"strategy", applied->strategy == 1 ? "Restart" : "HotReload"},
               {"applied", applied->applied ? "true" : "false"}});
    events::EmitConfigReloaded(*app, *applied);
  } else {
    log::Warn(kTarget, "sync: kernel hot-reload failed", {{"error", applied.error().Display()}});
    events::EmitText(*app, "config:reload-failed", applied.error().Display());
  }
  co_return Expected<void, std::string>();
}

asio::awaitable<void> ResetAndRemove(AppHandle app, SyncManager* m) {
  if (m != nullptr) {
    // Held around the reset and the removal: a reload that waits for it
    // then finds no subscription text and writes nothing.
    auto persist = co_await m->SyncLock().Lock();
    {
      auto permit = co_await m->shared()->state_lock.Write();
      SyncState& s = m->shared()->state;
      config::SyncInterval keep = s.interval;
      s = SyncState{};
      s.interval = keep;
    }
    auto step8 = RemoveSubscribeYaml(app);
    co_await std::move(step8);
    co_return;
  }
  auto step9 = RemoveSubscribeYaml(app);
  co_await std::move(step9);
}

}  // namespace tamrix::subscription
