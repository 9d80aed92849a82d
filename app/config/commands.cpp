#include "app/config/commands.h"

#include "app/config/propagate.h"
#include "app/config/store.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <string_view>

namespace tamrix::config {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::config";

// Steps 1 to 9 of a changing command. change returns the error after
// logging its own failure record; done logs the success record.
template <typename Change, typename Done>
AppResult<Settings> Transaction(const App& app, SettingsState& state, std::string_view op, Change change, Done done) {
  auto path = SettingsPath(app);
  if (!path) return Fail(std::move(path).error());
  std::lock_guard lk(state.mu);
  Settings copy = state.doc;
  if (auto r = change(copy); !r) return Fail(std::move(r).error());
  if (auto w = WriteSettings(*path, copy); !w) {
    log::Error(kTarget, "config: settings write failed", {{"op", std::string(op)}, {"error", w.error().Display()}});
    return Fail(std::move(w).error());
  }
  state.doc = std::move(copy);
  done();
  return state.doc;
}

}  // namespace

std::string ReloadChange::Debug() const {
  switch (kind) {
    case Kind::Section:
      return "Section(" + json::Quote(section) + ")";
    case Kind::CustomRules:
      return "CustomRules";
    case Kind::Subscription:
      return "Subscription";
  }
  return "?";
}

void QueueReloadRequest(const AppHandle& app, ReloadChange change) {
  if (auto q = app->state().Get<ReloadQueue>()) return q->QueueReloadRequest(app, std::move(change));
  log::Debug(kTarget, "config: no reload queue registered; change saved", {{"change", change.Debug()}});
}

void ReconcileAutostart(const AppHandle& app) {
  if (auto r = app->state().Get<AutostartReconciler>()) return r->ReconcileAutostart(app);
  log::Debug(kTarget, "config: no launch-at-login service registered");
}

Settings ConfigLoad(SettingsState& state) {
  std::lock_guard lk(state.mu);
  return state.doc;
}

AppResult<Settings> SaveSection(const AppHandle& app, SettingsState& state, std::string name, boost::json::value value) {
  auto saved = Transaction(
      *app, state, "save_section",
      [&](Settings& copy) -> AppResult<void> {
        auto r = ApplySection(copy, name, value);
        if (!r) log::Error(kTarget, "config: apply failed", {{"error", r.error().Display()}, {"section", name}});
        return r;
      },
      [&] { log::Info(kTarget, "config: section saved", {{"section", name}}); });
  if (!saved) return saved;
  // The lock is released: both services may take it themselves.
  if (name == "general") {
    ReconcileAutostart(app);
  } else {
    QueueReloadRequest(app, ReloadChange::Section(std::move(name)));
  }
  return saved;
}

AppResult<Settings> SeedSections(const App& app, SettingsState& state, std::vector<SeedSection> sections) {
  return Transaction(
      app, state, "seed",
      [&](Settings& copy) -> AppResult<void> {
        for (const auto& s : sections) {
          if (auto r = SeedSectionValue(copy, s.name, s.value); !r) {
            log::Error(kTarget, "config: seed apply failed", {{"error", r.error().Display()}});
            return r;
          }
        }
        return {};
      },
      [&] {
        log::Info(kTarget, "config: seeded section default(s) (no reload; bootstrap sync applies)",
                  {{"count", std::to_string(sections.size())}});
      });
}

AppResult<Settings> ResetSectionCommand(const App& app, SettingsState& state, std::string name) {
  return Transaction(
      app, state, "reset_section",
      [&](Settings& copy) -> AppResult<void> {
        auto section = ParseSectionName(name);
        if (!section) {
          log::Error(kTarget, "config: reset failed", {{"error", section.error().Display()}, {"section", name}});
          return Fail(std::move(section).error());
        }
        ResetSection(copy, *section);
        return {};
      },
      [&] { log::Info(kTarget, "config: section reset", {{"section", name}}); });
}

AppResult<Settings> ResetAll(const App& app, SettingsState& state) {
  return Transaction(
      app, state, "reset_all",
      [](Settings& copy) -> AppResult<void> {
        copy = DefaultSettings();
        return {};
      },
      [] { log::Info(kTarget, "config: all sections reset"); });
}

}  // namespace tamrix::config
