#include "app/commands/table.h"

#include "app/auth/refresh.h"
#include "app/commands/system.h"
#include "app/config/codec.h"
#include "app/config/commands.h"
#include "app/config/settings.h"
#include "app/custom_rules/rules.h"
#include "app/device/device.h"
#include "app/exit/exit_flow.h"
#include "app/json/writer.h"
#include "app/kernel/commands.h"
#include "app/logging/log.h"
#include "app/netif/netif.h"
#include "app/oauth/oauth.h"
#include "app/panel/panel.h"
#include "app/paths/paths.h"
#include "app/proxies/commands.h"
#include "app/resources/commands.h"
#include "app/sentry_support/sentry.h"
#include "app/stats/query.h"
#include "app/session/session.h"
#include "app/subscription/availability.h"
#include "app/subscription/manager.h"
#include "app/telemetry/telemetry.h"
#include "app/updater_info/updater_info.h"

namespace tamrix::commands {
namespace {

using exit::ExitCoordinator;

// Each handler decodes in the table's order; the first failure answers.

void AppQuit(CallCtx& c) {
  auto coord = c.State<ExitCoordinator>("coord");
  if (!coord) return c.Reject(coord.error());
  exit::AppQuit(c.app(), **coord);
  c.Null();
}

void AppExitGuardSet(CallCtx& c) {
  auto coord = c.State<ExitCoordinator>("coord");
  if (!coord) return c.Reject(coord.error());
  auto armed = c.ArgBool("armed");
  if (!armed) return c.Reject(armed.error());
  exit::AppExitGuardSet(**coord, *armed);
  c.Null();
}

void LaunchShouldHide(CallCtx& c) {
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) return c.Reject(settings.error());
  bool silent;
  {
    std::lock_guard lk((*settings)->mu);
    silent = (*settings)->doc.general.silent;
  }
  c.Ok(exit::LaunchShouldHide(c.app(), silent) ? "true" : "false");
}

void ReleaseInstanceLock(CallCtx& c) {
  exit::ReleaseInstanceLock(c.app());
  c.Null();
}

void AppPaths(CallCtx& c) {
  auto json = paths::AppPathsJson(c.app());
  if (!json) return c.Reject(json.error());
  c.Ok(std::move(json).value());
}

void OpenAppDir(CallCtx& c) {
  auto key = c.ArgVariant("key", paths::kDirKeyNames);
  if (!key) return c.Reject(key.error());
  auto r = paths::OpenAppDir(c.app(), static_cast<paths::DirKey>(*key));
  if (!r) return c.Reject(r.error());
  c.Null();
}

void MinimizeMainWindow(CallCtx& c) {
  if (c.window().empty()) return c.Reject("the calling web view has no window");
  auto& w = *c.app().services().windows;
  if (auto r = w.Hide(c.window()); !r) return c.Reject(r.error());
  if (auto r = w.SetSkipTaskbar(true, c.window()); !r) return c.Reject(r.error());
  c.Null();
}

void UiLogError(CallCtx& c) {
  auto scope = c.ArgString("scope");
  if (!scope) return c.Reject(scope.error());
  auto message = c.ArgString("message");
  if (!message) return c.Reject(message.error());
  // The web UI's text is outside input: no control character may reach the
  // log as itself and start a forged line.
  log::Error("veltrane_lib", "ui: " + log::EscapeControl(*message), {{"scope", log::EscapeControl(*scope)}});
  c.Null();
}

void DeviceMeta(CallCtx& c) { c.Ok(device::DeviceMetaJson(c.app())); }

void NetInterfaces(CallCtx& c) { c.Ok(netif::NetInterfacesJson(netif::ListNetInterfaces(netif::ReadAdapters()))); }

void UpdateSelfSupported(CallCtx& c) { c.Ok(updater_info::UpdateSelfSupported() ? "true" : "false"); }

void UpdateDownloadPage(CallCtx& c) {
  auto page = updater_info::UpdateDownloadPage(c.app().context().plugins);
  c.Ok(page ? json::Quote(*page) : "null");
}

void SettingsAnswer(CallCtx& c, AppResult<config::Settings> r) {
  if (!r) return c.Reject(r.error());
  c.Ok(config::SettingsToJson(*r));
}

void ConfigLoad(CallCtx& c) {
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  c.Ok(config::SettingsToJson(config::ConfigLoad(**state)));
}

void ConfigSaveSection(CallCtx& c) {
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  auto name = c.ArgString("name");
  if (!name) return c.Reject(name.error());
  auto value = c.ArgValue("value");
  if (!value) return c.Reject(value.error());
  SettingsAnswer(c, config::SaveSection(c.handle(), **state, std::move(name).value(), std::move(value).value()));
}

void ConfigSeedSections(CallCtx& c) {
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  auto raw = c.ArgValue("sections");
  if (!raw) return c.Reject(raw.error());
  auto sections = config::DecodeSeedSections(*raw);
  if (!sections) return c.Reject(c.ArgError("sections", sections.error().message));
  SettingsAnswer(c, config::SeedSections(c.app(), **state, std::move(sections).value()));
}

void ConfigResetSection(CallCtx& c) {
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  auto name = c.ArgString("name");
  if (!name) return c.Reject(name.error());
  SettingsAnswer(c, config::ResetSectionCommand(c.app(), **state, std::move(name).value()));
}

void ConfigResetAll(CallCtx& c) {
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  SettingsAnswer(c, config::ResetAll(c.app(), **state));
}

void SentryEnabled(CallCtx& c) { c.Ok(sentry_support::ErrorReportDsn() ? "true" : "false"); }

void TelemetryTrafficStart(CallCtx& c) {
  auto t = c.State<telemetry::TelemetryState>("t");
  if (!t) return c.Reject(t.error());
  telemetry::TelemetryTrafficStart(c.handle(), **t);
}

void TelemetryTrafficStop(CallCtx& c) {
  auto t = c.State<telemetry::TelemetryState>("t");
  if (!t) return c.Reject(t.error());
  telemetry::TelemetryTrafficStop(**t);
}

void TelemetryLogsStart(CallCtx& c) {
  auto t = c.State<telemetry::TelemetryState>("t");
  if (!t) return c.Reject(t.error());
  auto level = c.ArgString("level");
  if (!level) return c.Reject(level.error());
  telemetry::TelemetryLogsStart(c.handle(), **t, *level);
}

void TelemetryLogsStop(CallCtx& c) {
  auto t = c.State<telemetry::TelemetryState>("t");
  if (!t) return c.Reject(t.error());
  telemetry::TelemetryLogsStop(**t);
}

void AnswerJson(CallCtx& c, const AppResult<std::string>& r) {
  if (!r) return c.Reject(r.error());
  c.Ok(*r);
}

// An engine command that needs the supervisor and answers JSON text.
template <asio::awaitable<AppResult<std::string>> (*Body)(AppHandle, std::shared_ptr<kernel::Supervisor>)>
asio::awaitable<void> WithSupervisor(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto op = Body(c.handle(), *sup);
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> KernelStart(CallCtx c) { return WithSupervisor<kernel::KernelStart>(std::move(c)); }
asio::awaitable<void> KernelStop(CallCtx c) { return WithSupervisor<kernel::KernelStop>(std::move(c)); }
asio::awaitable<void> KernelStatus(CallCtx c) { return WithSupervisor<kernel::KernelStatusJson>(std::move(c)); }
asio::awaitable<void> KernelApiVersion(CallCtx c) { return WithSupervisor<kernel::KernelApiVersion>(std::move(c)); }
asio::awaitable<void> KernelApiConfigs(CallCtx c) { return WithSupervisor<kernel::KernelApiConfigs>(std::move(c)); }

asio::awaitable<void> KernelCoreVersionInstalled(CallCtx c) {
  auto op = kernel::KernelCoreVersionInstalled(c.handle());
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> KernelApiSetMode(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto mode = c.ArgString("mode");
  if (!mode) co_return c.Reject(mode.error());
  auto op = kernel::KernelApiSetMode(c.handle(), *sup, std::move(mode).value());
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

// The engine's tables: connections, proxies, delays, the flat view.
asio::awaitable<void> KernelApiConnections(CallCtx c) { return WithSupervisor<proxies::KernelApiConnections>(std::move(c)); }
asio::awaitable<void> KernelApiConnectionsCloseAll(CallCtx c) {
  return WithSupervisor<proxies::KernelApiConnectionsCloseAll>(std::move(c));
}
asio::awaitable<void> KernelApiProxies(CallCtx c) { return WithSupervisor<proxies::KernelApiProxies>(std::move(c)); }
asio::awaitable<void> KernelApiProxiesFlat(CallCtx c) { return WithSupervisor<proxies::KernelApiProxiesFlat>(std::move(c)); }

asio::awaitable<void> KernelApiConnectionClose(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto id = c.ArgString("id");
  if (!id) co_return c.Reject(id.error());
  auto op = proxies::KernelApiConnectionClose(c.handle(), *sup, std::move(id).value());
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> KernelApiProxiesTestOne(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) co_return c.Reject(settings.error());
  auto name = c.ArgString("name");
  if (!name) co_return c.Reject(name.error());
  auto op = proxies::KernelApiProxiesTestOne(c.handle(), *sup, *settings, std::move(name).value());
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> KernelApiProxiesTestAll(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) co_return c.Reject(settings.error());
  auto op = proxies::KernelApiProxiesTestAll(c.handle(), *sup, *settings);
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> KernelApiProxiesSelect(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) co_return c.Reject(settings.error());
  auto raw = c.ArgValue("target");
  if (!raw) co_return c.Reject(raw.error());
  auto target = proxies::DecodeSelectTarget(*raw);
  if (!target) co_return c.Reject(c.ArgError("target", target.error()));
  auto op = proxies::KernelApiProxiesSelect(c.handle(), *sup, *settings, std::move(target).value());
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

// The traffic statistics: settings run in place, queries on the runtime.
using stats::StatsManager;

void StatsGetEnabled(CallCtx& c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) return c.Reject(mgr.error());
  c.Ok(stats::StatsIsEnabled(**mgr) ? "true" : "false");
}

void StatsSetEnabled(CallCtx& c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) return c.Reject(mgr.error());
  auto enabled = c.ArgBool("enabled");
  if (!enabled) return c.Reject(enabled.error());
  if (auto r = stats::StatsSetEnabled(**mgr, *enabled); !r) return c.Reject(r.error());
  c.Null();
}

template <AppResult<uint64_t> (*Set)(StatsManager&, uint64_t), const std::string_view& Key>
void StatsSetNumber(CallCtx& c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) return c.Reject(mgr.error());
  auto v = c.ArgU64(Key);
  if (!v) return c.Reject(v.error());
  auto r = Set(**mgr, *v);
  if (!r) return c.Reject(r.error());
  c.Ok(std::to_string(*r));
}
constexpr std::string_view kSecs = "secs", kN = "n";

void StatsClear(CallCtx& c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) return c.Reject(mgr.error());
  if (auto r = stats::StatsClear(**mgr); !r) return c.Reject(r.error());
  c.Null();
}

asio::awaitable<void> StatsQuery(CallCtx c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) co_return c.Reject(mgr.error());
  auto dim = c.ArgVariant("dim", stats::kDimNames);
  if (!dim) co_return c.Reject(dim.error());
  auto range = c.ArgVariant("range", stats::kRangeNames);
  if (!range) co_return c.Reject(range.error());
  auto op = stats::StatsQuery(c.handle(), *mgr, static_cast<stats::StatsDim>(*dim), static_cast<stats::StatsRange>(*range));
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> StatsStorageInfo(CallCtx c) {
  auto mgr = c.State<StatsManager>("mgr");
  if (!mgr) co_return c.Reject(mgr.error());
  auto op = stats::StatsStorageInfo(c.handle(), *mgr);
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}


// The engine's resource files.

asio::awaitable<void> ResourcesReadProvider(CallCtx c) {
  auto name = c.ArgString("name");
  if (!name) co_return c.Reject(name.error());
  auto query = c.OptArgString("query");
  if (!query) co_return c.Reject(query.error());
  auto limit = c.OptArgU64("limit");
  if (!limit) co_return c.Reject(limit.error());
  auto op = resources::ReadProvider(c.handle(), std::move(name).value(), std::move(query).value(), *limit);
  auto r = co_await std::move(op);
  AnswerJson(c, r);
}

asio::awaitable<void> ResourcesReadDefaultRules(CallCtx c) {
  auto query = c.OptArgString("query");
  if (!query) co_return c.Reject(query.error());
  auto limit = c.OptArgU64("limit");
  if (!limit) co_return c.Reject(limit.error());
  auto op = resources::ReadDefaultRules(c.handle(), std::move(query).value(), *limit);
  c.Ok(co_await std::move(op));
}

asio::awaitable<void> ResourcesInventory(CallCtx c) {
  auto op = resources::Inventory(c.handle());
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(resources::InventoryJson(*r));
}

template <asio::awaitable<AppResult<resources::ProviderUpdateReport>> (*Body)(AppHandle, std::optional<std::string>)>
asio::awaitable<void> ResourcesUpdate(CallCtx c) {
  auto name = c.OptArgString("name");
  if (!name) co_return c.Reject(name.error());
  auto op = Body(c.handle(), std::move(name).value());
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(resources::ReportJson(*r));
}

asio::awaitable<void> ResourcesUpdateProviders(CallCtx c) {
  return ResourcesUpdate<resources::UpdateProviders>(std::move(c));
}
asio::awaitable<void> ResourcesUpdateGeo(CallCtx c) { return ResourcesUpdate<resources::UpdateGeo>(std::move(c)); }

// The session and sign-in commands.
using session_store::SessionStore;

// The credential store can block for as long as its deadline: never on the
// main thread.
asio::awaitable<void> SessionGet(CallCtx c) {
  auto store = c.State<SessionStore>("store");
  if (!store) co_return c.Reject(store.error());
  // In an optional: the pool hands back default-constructible results only.
  auto json = co_await c.app().runtime().SpawnBlocking(
      [s = *store] { return std::optional<AppResult<std::string>>(session::SessionGet(*s)); });
  if (!*json) co_return c.Reject(json->error());
  c.Ok(std::move(*json).value());
}

asio::awaitable<void> SessionSet(CallCtx c) {
  auto store = c.State<SessionStore>("store");
  if (!store) co_return c.Reject(store.error());
  auto raw = c.ArgValue("session");
  if (!raw) co_return c.Reject(raw.error());
  auto s = session_store::DecodeSession(*raw);
  if (!s) co_return c.Reject(c.ArgError("session", s.error().Display()));
  auto r = co_await c.app().runtime().SpawnBlocking([st = *store, session = std::move(s).value()] {
    return std::optional<AppResult<void>>(session::SessionSet(*st, session));
  });
  if (!*r) co_return c.Reject(r->error());
  c.Null();
}

asio::awaitable<void> SessionClear(CallCtx c) {
  auto store = c.State<SessionStore>("store");
  if (!store) co_return c.Reject(store.error());
  auto op = session::SessionClear(**store);
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Null();
}

asio::awaitable<void> AuthRefresh(CallCtx c) {
  auto store = c.State<SessionStore>("store");
  if (!store) co_return c.Reject(store.error());
  // Only a missing key fails here: missing and null are the empty payload.
  auto raw = c.ArgValue("device");
  auto device = auth::DecodeDeviceMeta(raw ? *raw : boost::json::value());
  if (!device) co_return c.Reject(c.ArgError("device", device.error()));
  auto force = c.ArgBool("force");
  if (!force) co_return c.Reject(force.error());
  auto op = auth::AuthRefresh(c.app(), **store, std::move(device).value(), *force);
  auto r = co_await std::move(op);
  if (!r) co_return c.Answer(commands::Answer{false, r.error().ToJSON()});
  c.Ok(session_store::SessionToJson(*r));
}

// Absent or null "force" is false.
asio::awaitable<void> ResolvePanelUrl(CallCtx c) {
  auto force = c.OptArgBool("force");
  if (!force) co_return c.Reject(force.error());
  auto op = panel::ResolvePanelUrl(c.app(), force->value_or(false));
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(r->ToJSON());
}

void CurrentPanelUrl(CallCtx& c) { c.Ok(json::Quote(panel::PanelBaseUrl())); }

asio::awaitable<void> AnswerGoogleOAuthAuthorize(CallCtx c) {
  auto client_id = c.ArgString("clientId");
  if (!client_id) co_return c.Reject(client_id.error());
  auto op = oauth::GoogleOAuthAuthorize(c.handle(), std::move(client_id).value());
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(r->ToJSON());
}

void AnswerAppleOAuthOpen(CallCtx& c) {
  auto url = c.ArgString("startUrl");
  if (!url) return c.Reject(url.error());
  if (auto r = oauth::AppleOAuthOpen(c.app(), *url); !r) return c.Reject(r.error());
  c.Null();
}

using subscription::SyncManager;

asio::awaitable<void> ConfigBootstrap(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = subscription::ConfigBootstrap(c.handle(), *m);
  c.Ok(co_await std::move(op));
}

asio::awaitable<void> ConfigSync(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = subscription::ConfigSync(c.handle(), *m);
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(std::move(*r));
}

asio::awaitable<void> ConfigSnapshot(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = (*m)->Snapshot();
  c.Ok((co_await std::move(op)).ToJson());
}

asio::awaitable<void> ConfigGetYaml(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = (*m)->CurrentMergedYaml();
  auto text = co_await std::move(op);
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string reply = "null";
  if (text) reply = json::Quote(*text);
  c.Ok(std::move(reply));
}

asio::awaitable<void> ConfigGetRawYaml(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = (*m)->CurrentRawYaml();
  auto text = co_await std::move(op);
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string reply = "null";
  if (text) reply = json::Quote(*text);
  c.Ok(std::move(reply));
}

asio::awaitable<void> ConfigGetNormalizedRawYaml(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto op = subscription::ConfigGetNormalizedRawYaml(*m);
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(std::move(*r));
}

asio::awaitable<void> ConfigSetInterval(CallCtx c) {
  auto m = c.State<SyncManager>("state");
  if (!m) co_return c.Reject(m.error());
  auto raw = c.ArgValue("interval");
  if (!raw) co_return c.Reject(raw.error());
  auto interval = config::DecodeSyncInterval(*raw);
  if (!interval) co_return c.Reject(c.ArgError("interval", interval.error().message));
  auto op = subscription::ConfigSetInterval(c.handle(), *m, *interval);
  c.Ok(co_await std::move(op));
}

asio::awaitable<void> ConfigShutdown(CallCtx c) {
  auto op = subscription::ShutdownConfigSync(c.handle());
  co_await std::move(op);
  c.Null();
}

// The subscription status commands. Each command body runs on its own task.
using subscription::AvailabilityHandle;
using subscription::RealtimeHandle;

asio::awaitable<void> SubscriptionBootstrap(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  auto rt = c.State<RealtimeHandle>("realtime");
  if (!rt) co_return c.Reject(rt.error());
  auto fresh = c.ArgBool("freshLogin");
  if (!fresh) co_return c.Reject(fresh.error());
  auto op = subscription::SubscriptionBootstrap(c.handle(), *h, *rt, *fresh);
  c.Ok(subscription::AvailabilitySnapshotJson(co_await std::move(op)));
}

asio::awaitable<void> SubscriptionSnapshot(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  auto op = subscription::ReadAvailabilitySnapshot(*(*h)->state);
  c.Ok(subscription::AvailabilitySnapshotJson(co_await std::move(op)));
}

asio::awaitable<void> SubscriptionRefresh(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  auto op = subscription::RefreshAvailability(*h, c.handle(), subscription::WatchdogTrigger::Manual);
  c.Ok((co_await std::move(op)).ToJson());
}

asio::awaitable<void> SubscriptionShutdown(CallCtx c) {
  auto op = subscription::ShutdownAvailability(c.handle());
  co_await std::move(op);
  c.Null();
}

asio::awaitable<void> SubscriptionPrecheck(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  auto op = subscription::ReadAvailabilitySnapshot(*(*h)->state);
  c.Ok(subscription::PrecheckJson(co_await std::move(op)));
}

asio::awaitable<void> SubscriptionSetKernelRunning(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  auto running = c.ArgBool("running");
  if (!running) co_return c.Reject(running.error());
  auto op = subscription::SetKernelRunning(**h, *running);
  co_await std::move(op);
  c.Null();
}

asio::awaitable<void> RealtimePushConnected(CallCtx c) {
  auto h = c.State<AvailabilityHandle>("state");
  if (!h) co_return c.Reject(h.error());
  c.Ok((*h)->push_connected->load() ? "true" : "false");
}

void CustomRulesLoad(CallCtx& c) {
  auto settings = c.State<config::SettingsState>("state");
  if (!settings) return c.Reject(settings.error());
  c.Ok(custom_rules::CustomRulesLoad(**settings));
}

void RulesApply(CallCtx& c) {
  auto settings = c.State<config::SettingsState>("state");
  if (!settings) return c.Reject(settings.error());
  auto custom_raw = c.ArgValue("customRules");
  if (!custom_raw) return c.Reject(custom_raw.error());
  auto custom = config::DecodeCustomRulesConfig(*custom_raw);
  if (!custom) return c.Reject(c.ArgError("customRules", custom.error().message));
  auto sub_raw = c.ArgValue("subscriptionRules");
  if (!sub_raw) return c.Reject(sub_raw.error());
  auto sub = config::DecodeSubscriptionRulesConfig(*sub_raw);
  if (!sub) return c.Reject(c.ArgError("subscriptionRules", sub.error().message));
  auto r = custom_rules::RulesApply(c.handle(), **settings, std::move(*custom), std::move(*sub));
  if (!r) return c.Reject(r.error());
  c.Ok(r->ToJson());
}

constexpr Command kTable[] = {
    {"app_quit", Mode::Inline, {}, {"coord"}, AppQuit},
    {"app_exit_guard_set", Mode::Sync, {"armed"}, {"coord"}, AppExitGuardSet},
    {"launch_should_hide", Mode::Sync, {}, {"settings"}, LaunchShouldHide},
    {"release_instance_lock", Mode::Sync, {}, {}, ReleaseInstanceLock},
    {"app_paths", Mode::Sync, {}, {}, AppPaths},
    {"open_app_dir", Mode::Sync, {"key"}, {}, OpenAppDir},
    {"minimize_main_window", Mode::Sync, {}, {}, MinimizeMainWindow},
    {"ui_log_error", Mode::Sync, {"scope", "message"}, {}, UiLogError},
    {"device_meta", Mode::Sync, {}, {}, DeviceMeta},
    {"resolve_panel_url", Mode::Async, {"force"}, {}, nullptr, ResolvePanelUrl},
    {"current_panel_url", Mode::Sync, {}, {}, CurrentPanelUrl},
    {"net_interfaces", Mode::Sync, {}, {}, NetInterfaces},
    {"update_self_supported", Mode::Sync, {}, {}, UpdateSelfSupported},
    {"update_download_page", Mode::Sync, {}, {}, UpdateDownloadPage},
    {"config_load", Mode::Sync, {}, {"state"}, ConfigLoad},
    {"config_save_section", Mode::Sync, {"name", "value"}, {"state"}, ConfigSaveSection},
    {"config_seed_sections", Mode::Sync, {"sections"}, {"state"}, ConfigSeedSections},
    {"config_reset_section", Mode::Sync, {"name"}, {"state"}, ConfigResetSection},
    {"config_reset_all", Mode::Sync, {}, {"state"}, ConfigResetAll},
    {"config_bootstrap", Mode::Async, {}, {"state"}, nullptr, ConfigBootstrap},
    {"config_sync", Mode::Async, {}, {"state"}, nullptr, ConfigSync},
    {"config_snapshot", Mode::Async, {}, {"state"}, nullptr, ConfigSnapshot},
    {"config_get_yaml", Mode::Async, {}, {"state"}, nullptr, ConfigGetYaml},
    {"config_get_raw_yaml", Mode::Async, {}, {"state"}, nullptr, ConfigGetRawYaml},
    {"config_get_normalized_raw_yaml", Mode::Async, {}, {"state"}, nullptr, ConfigGetNormalizedRawYaml},
    {"config_set_interval", Mode::Async, {"interval"}, {"state"}, nullptr, ConfigSetInterval},
    {"config_shutdown", Mode::Async, {}, {}, nullptr, ConfigShutdown},
    {"subscription_bootstrap", Mode::Async, {"freshLogin"}, {"state", "realtime"}, nullptr, SubscriptionBootstrap},
    {"subscription_snapshot", Mode::Async, {}, {"state"}, nullptr, SubscriptionSnapshot},
    {"subscription_refresh", Mode::Async, {}, {"state"}, nullptr, SubscriptionRefresh},
    {"subscription_shutdown", Mode::Async, {}, {}, nullptr, SubscriptionShutdown},
    {"subscription_precheck", Mode::Async, {}, {"state"}, nullptr, SubscriptionPrecheck},
    {"subscription_set_kernel_running", Mode::Async, {"running"}, {"state"}, nullptr, SubscriptionSetKernelRunning},
    {"realtime_push_connected", Mode::Async, {}, {"state"}, nullptr, RealtimePushConnected},
    {"custom_rules_load", Mode::Sync, {}, {"state"}, CustomRulesLoad},
    {"rules_apply", Mode::Sync, {"customRules", "subscriptionRules"}, {"state"}, RulesApply},
    {"sentry_enabled", Mode::Sync, {}, {}, SentryEnabled},
    {"telemetry_traffic_start", Mode::Sync, {}, {"t"}, TelemetryTrafficStart},
    {"telemetry_traffic_stop", Mode::Sync, {}, {"t"}, TelemetryTrafficStop},
    {"telemetry_logs_start", Mode::Sync, {"level"}, {"t"}, TelemetryLogsStart},
    {"telemetry_logs_stop", Mode::Sync, {}, {"t"}, TelemetryLogsStop},
    {"kernel_start", Mode::Async, {}, {"sup"}, nullptr, KernelStart},
    {"kernel_stop", Mode::Async, {}, {"sup"}, nullptr, KernelStop},
    {"kernel_status", Mode::Async, {}, {"sup"}, nullptr, KernelStatus},
    {"kernel_core_version_installed", Mode::Async, {}, {}, nullptr, KernelCoreVersionInstalled},
    {"kernel_api_version", Mode::Async, {}, {"sup"}, nullptr, KernelApiVersion},
    {"kernel_api_configs", Mode::Async, {}, {"sup"}, nullptr, KernelApiConfigs},
    {"kernel_api_set_mode", Mode::Async, {"mode"}, {"sup"}, nullptr, KernelApiSetMode},
    {"resources_read_provider", Mode::Async, {"name", "query", "limit"}, {}, nullptr, ResourcesReadProvider},
    {"resources_read_default_rules", Mode::Async, {"query", "limit"}, {}, nullptr, ResourcesReadDefaultRules},
    {"resources_inventory", Mode::Async, {}, {}, nullptr, ResourcesInventory},
    {"resources_update_providers", Mode::Async, {"name"}, {}, nullptr, ResourcesUpdateProviders},
    {"resources_update_geo", Mode::Async, {"name"}, {}, nullptr, ResourcesUpdateGeo},
    {"kernel_api_connections", Mode::Async, {}, {"sup"}, nullptr, KernelApiConnections},
    {"kernel_api_connection_close", Mode::Async, {"id"}, {"sup"}, nullptr, KernelApiConnectionClose},
    {"kernel_api_connections_close_all", Mode::Async, {}, {"sup"}, nullptr, KernelApiConnectionsCloseAll},
    {"kernel_api_proxies", Mode::Async, {}, {"sup"}, nullptr, KernelApiProxies},
    {"kernel_api_proxies_test_one", Mode::Async, {"name"}, {"sup", "settings"}, nullptr, KernelApiProxiesTestOne},
    {"kernel_api_proxies_test_all", Mode::Async, {}, {"sup", "settings"}, nullptr, KernelApiProxiesTestAll},
    {"kernel_api_proxies_flat", Mode::Async, {}, {"sup"}, nullptr, KernelApiProxiesFlat},
    {"kernel_api_proxies_select", Mode::Async, {"target"}, {"sup", "settings"}, nullptr, KernelApiProxiesSelect},
    {"stats_get_enabled", Mode::Sync, {}, {"mgr"}, StatsGetEnabled},
    {"stats_set_enabled", Mode::Sync, {"enabled"}, {"mgr"}, StatsSetEnabled},
    {"stats_set_poll_interval", Mode::Sync, {"secs"}, {"mgr"}, StatsSetNumber<stats::StatsSetPollInterval, kSecs>},
    {"stats_set_flush_interval", Mode::Sync, {"secs"}, {"mgr"}, StatsSetNumber<stats::StatsSetFlushInterval, kSecs>},
    {"stats_set_top_n", Mode::Sync, {"n"}, {"mgr"}, StatsSetNumber<stats::StatsSetTopN, kN>},
    {"stats_clear", Mode::Sync, {}, {"mgr"}, StatsClear},
    {"stats_query", Mode::Async, {"dim", "range"}, {"mgr"}, nullptr, StatsQuery},
    {"stats_storage_info", Mode::Async, {}, {"mgr"}, nullptr, StatsStorageInfo},
    {"session_get", Mode::Async, {}, {"store"}, nullptr, SessionGet},
    {"session_set", Mode::Async, {"session"}, {"store"}, nullptr, SessionSet},
    {"session_clear", Mode::Async, {}, {"store"}, nullptr, SessionClear},
    {"auth_refresh", Mode::Async, {"device", "force"}, {"store"}, nullptr, AuthRefresh},
    {"google_oauth_authorize", Mode::Async, {"clientId"}, {}, nullptr, AnswerGoogleOAuthAuthorize},
    {"apple_oauth_open", Mode::Sync, {"startUrl"}, {}, AnswerAppleOAuthOpen},
    // System integration.
    {"takeover_get_active", Mode::Sync, {}, {}, system::TakeoverGetActive},
    {"takeover_get_mode", Mode::Sync, {}, {}, system::TakeoverGetMode},
    {"takeover_get_session", Mode::Async, {}, {}, nullptr, system::TakeoverGetSession},
    {"takeover_apply", Mode::Async, {"kind"}, {"sup", "settings"}, nullptr, system::TakeoverApply},
    {"takeover_clear", Mode::Async, {"kind", "endSession"}, {}, nullptr, system::TakeoverClear},
    {"takeover_shutdown", Mode::Async, {}, {"sup"}, nullptr, system::TakeoverShutdown},
    {"takeover_switch", Mode::Async, {"from", "to"}, {"sup", "settings"}, nullptr, system::TakeoverSwitch},
    {"sysproxy_apply", Mode::Async, {"target"}, {}, nullptr, system::SysproxyApply},
    {"sysproxy_clear", Mode::Async, {}, {}, nullptr, system::SysproxyClear},
    {"sysproxy_current", Mode::Async, {}, {}, nullptr, system::SysproxyCurrent},
    {"tun_needs_elevation", Mode::Sync, {}, {}, system::TunNeedsElevation},
    {"should_resume_tun", Mode::Sync, {}, {}, system::ShouldResumeTun},
    {"restart_as_admin", Mode::Async, {}, {}, nullptr, system::RestartAsAdmin},
    {"tun_grant_supported", Mode::Sync, {}, {}, system::TunGrantSupported},
    {"tun_needs_grant", Mode::Sync, {}, {}, system::TunGrantSupported},
    {"tun_grant", Mode::Async, {}, {}, nullptr, system::TunGrant},
    {"admin_autostart_supported", Mode::Sync, {}, {}, system::AdminAutostartSupported},
    {"admin_autostart_set", Mode::Sync, {"enabled"}, {"state"}, system::AdminAutostartSet},
    {"tray_set_status", Mode::Async, {"status"}, {}, nullptr, system::TraySetStatus},
    {"set_menu_language", Mode::Sync, {"lang"}, {}, system::SetMenuLanguage},
    {"tray_set_autostart", Mode::Sync, {"checked"}, {}, system::TraySetAutostart},
};

constexpr bool TableIsSound() {
  for (size_t i = 0; i < std::size(kTable); ++i) {
    const auto& n = kTable[i].name;
    if (n.size() < kMinNameLen || n.size() > kMaxNameLen || n.size() == 10) return false;
    for (char ch : n) {
      if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
    }
    if ((kTable[i].mode == Mode::Async) != (kTable[i].async != nullptr)) return false;
    if ((kTable[i].mode != Mode::Async) != (kTable[i].sync != nullptr)) return false;
    for (size_t j = i + 1; j < std::size(kTable); ++j) {
      if (kTable[j].name == n) return false;
    }
  }
  return true;
}
static_assert(TableIsSound(), "command names: unique, lower case, 8 to 32 bytes, none of 10; one handler per mode");

}  // namespace

std::span<const Command> AppCommands() { return kTable; }

const Dispatcher& AppDispatcher() {
  static const Dispatcher d(kTable);
  return d;
}

}  // namespace tamrix::commands
