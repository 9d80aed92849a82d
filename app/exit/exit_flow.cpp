#include "app/exit/exit_flow.h"

#include "app/events/emitter.h"
#include "app/logging/log.h"
#include "app/stats/manager.h"

#include <algorithm>

namespace tamrix::exit {

namespace {
constexpr std::string_view kTarget = "veltrane_lib";
constexpr std::chrono::seconds kStatsFlushWait{2};
}

bool OnExitRequested(App& app) {
  auto coord = app.state().Get<ExitCoordinator>();
  if (!coord) {
    // Nothing registered yet: the shutdown ritual cannot have started, so
    // there is nothing to wait for.
    return false;
  }
  if (coord->lightweight_mode) return true;
  bool has_window = app.services().windows->HasMainWindow();
  if (!coord->armed || !has_window || coord->ritual_done) {
    coord->exiting = true;
    return false;
  }
  log::Info(kTarget, "exit: blocking app exit pending shutdown ritual");
  events::EmitNull(app, "app:exit-requested");
  FocusMainWindow(app);
  return true;
}

void OnExit(App& app) {
  if (auto coord = app.state().Get<ExitCoordinator>()) coord->exiting = true;
  // The poller's final flush keeps the last interval's traffic.
  if (auto mgr = app.state().Get<stats::StatsManager>()) {
    if (!mgr->StopPollerAndWait(kStatsFlushWait)) log::Warn(kTarget, "exit: stats poller did not finish in time");
  }
}

void FocusMainWindow(App& app) {
  auto& w = *app.services().windows;
  if (!w.HasMainWindow()) {
    const auto& wins = app.context().windows;
    auto it = std::find_if(wins.begin(), wins.end(), [](const WindowConfig& c) { return c.label == "main"; });
    if (it != wins.end()) {
      auto made = w.CreateMainWindow(*it);
      if (!made) {
        log::Error(kTarget, "focus: recreate main window failed", {{"error", made.error()}});
      } else {
        (void)w.SetTitle(AppDisplayName(app));
      }
    }
    if (auto coord = app.state().Get<ExitCoordinator>()) coord->lightweight_mode = false;
  }
  if (!w.HasMainWindow()) return;
  (void)w.Show();
  if (auto r = w.SetSkipTaskbar(false); !r) {
    log::Warn(kTarget, "could not restore taskbar button", {{"error", r.error()}});
  }
  (void)w.Unminimize();
  (void)w.Focus();
}

void AppExitGuardSet(ExitCoordinator& coord, bool armed) { coord.armed = armed; }

void AppQuit(App& app, ExitCoordinator& coord) {
  coord.ritual_done = true;
  coord.exiting = true;
  app.services().process->RequestExit(0);
}

bool LaunchShouldHide(App& app, bool silent) {
  const auto& args = app.args();
  bool autostart = std::find(args.begin(), args.end(), "--autostart") != args.end();
  return silent && autostart;
}

void ReleaseInstanceLock(App& app) { app.services().process->ReleaseInstanceLock(); }

}  // namespace tamrix::exit
