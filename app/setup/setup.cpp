#include "app/setup/setup.h"

#include "app/auth/refresh.h"
#include "app/autostart/autostart.h"
#include "app/config/settings.h"
#include "app/config/store.h"
#include "app/errors/app_error.h"
#include "app/exit/exit_coordinator.h"
#include "app/kernel/supervisor.h"
#include "app/logging/files.h"
#include "app/panel/panel.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/reload/reload.h"
#include "app/resources/cache.h"
#include "app/resources/inventory.h"
#include "app/stats/manager.h"
#include "app/session/session.h"
#include "app/subscription/availability.h"
#include "app/subscription/config.h"
#include "app/subscription/writer.h"
#include "app/takeover/takeover.h"
#include "app/telemetry/telemetry.h"
#include "app/tray/tray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tamrix::setup {
namespace {

constexpr std::string_view kTarget = "veltrane_lib";
constexpr std::string_view kResources = "resources";

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Copies src to dst through a temporary name that is flushed and renamed,
// so an interrupted copy never leaves a partial file that a later start
// would take for the real one. The byte count, or the error.
Expected<uint64_t, std::error_code> CopyFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errno(errno));
  std::string tmp = dst + ".part";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int e = errno;
    close(in);
    return Fail(Errno(e));
  }
  uint64_t total = 0;
  char buf[64 * 1024];
  std::error_code err;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = Errno(errno);
        break;
      }
      off += w;
    }
    if (err) break;
    total += static_cast<uint64_t>(n);
  }
  close(in);
  if (!err && fsync(out) != 0) err = Errno(errno);
  if (close(out) != 0 && !err) err = Errno(errno);
  if (!err && rename(tmp.c_str(), dst.c_str()) != 0) err = Errno(errno);
  if (err) {
    unlink(tmp.c_str());
    return Fail(err);
  }
  return total;
}

}  // namespace

std::string SetupFailureText(const std::string& error) { return "Failed to setup app: " + error; }

void InitFiles(App& app) {
  auto res = app.services().paths->ResourceDir();
  auto work = res ? paths::WorkDir(app) : Expected<std::string, std::string>(Fail(res.error()));
  if (!res || !work) {
    log::Warn(kTarget, "resources::init_files failed; kelvan may run with missing geo data",
              {{"error", AppError::Path(!res ? res.error() : work.error()).Display()}});
    return;
  }
  std::string src_dir = *res + "/resources/files";
  for (const auto& geo : resources::GEO_FILES) {
    std::string_view name = geo.local_name;
    std::string src = src_dir + "/" + std::string(name), dst = *work + "/" + std::string(name);
    if (Exists(dst)) {
      log::Debug(kResources, "already present, skipping", {{"path", DisplayPath(dst)}});
      continue;
    }
    if (!Exists(src)) {
      log::Warn(kResources,
                "bundled source missing; the shipped files folder (resources/files beside the program) has not "
                "been filled with the geodata files",
                {{"path", DisplayPath(src)}});
      continue;
    }
    auto copied = CopyFile(src, dst);
    if (!copied) {
      log::Warn(kResources, "failed to copy bundled file; kelvan may run with missing data",
                {{"error", OsErrorText(copied.error())}, {"src", DisplayPath(src)}, {"dst", DisplayPath(dst)}});
      continue;
    }
    log::Info(kResources, "copied bundled file",
              {{"src", DisplayPath(src)}, {"dst", DisplayPath(dst)}, {"bytes", std::to_string(*copied)}});
  }
}

void ManageSupervisor(const AppHandle& app) {
  auto& reg = app->state();
  // The subscription status: the availability handle first, over the
  // session store (none when the store could not be built).
  auto store = reg.Get<session_store::SessionStore>();
  reg.Manage(std::make_shared<subscription::AvailabilityHandle>(store));
  subscription::RegisterAuthTeardown(*app);
  reg.Manage(std::make_shared<kernel::Supervisor>());
  reg.Manage<kernel::TakeoverLink>(std::make_shared<takeover::Link>());
  if (auto sup = reg.Get<kernel::Supervisor>()) {
    app->runtime().Spawn(takeover::KernelDeathWatcher(app, sup), "kernel_death_watcher");
  }
  reg.Manage(std::make_shared<telemetry::TelemetryState>());
  if (!reg.Get<exit::ExitCoordinator>()) reg.Manage(std::make_shared<exit::ExitCoordinator>());
  // The reload of saved settings into the engine, where the subscription
  // sync manager will stand; then the realtime state.
  reg.Manage<config::ReloadQueue>(std::make_shared<reload::ReloadService>());
  reg.Manage(std::make_shared<subscription::RealtimeHandle>(store));
  // The service origin: the discovered selection, else the environment or
  // the built-in origin (tests may register their own first).
  if (!reg.Get<reload::PanelOrigin>()) reg.Manage<reload::PanelOrigin>(std::make_shared<panel::SelectedPanelOrigin>());
}

Expected<void, std::string> SetupApp(const AppHandle& handle, const Options& opts) {
  App& app = *handle;
  // 1. The display name, for the window title and the tray.
  std::string display = AppDisplayName(app);

  // 2. The log directory: without it there is no logger yet, so failures go
  // to standard error.
  auto log_dir = paths::LogDir(app);
  if (!log_dir) {
    std::fprintf(stderr, "veltrane: failed to resolve log dir: %s\n", log_dir.error().c_str());
    return Fail(log_dir.error());
  }
  if (auto made = paths::CreateDirAll(*log_dir); !made) {
    std::string cause = OsErrorText(made.error().io_source());
    std::fprintf(stderr, "veltrane: failed to create log dir %s: %s\n", DisplayPath(*log_dir).c_str(), cause.c_str());
    return Fail(cause);
  }

  // 3. Logger and its writer threads.
  app.state().Manage(log::InstallLogFiles(*log_dir));

  // 4. Start line.
  log::Info(kTarget, "veltrane starting", {{"version", app.context().version}, {"log_dir", DisplayPath(*log_dir)}});

  // 5. The application's directories.
  if (auto dirs = paths::InitDirs(app); !dirs) {
    log::Error(kTarget, "init_dirs failed; aborting startup", {{"error", dirs.error().Display()}});
    return Fail(dirs.error().Display());
  }
  for (auto d : {paths::AppDataDir(app), paths::AssetsDir(app), paths::WorkDir(app), log_dir}) {
    log::Debug("veltrane_lib::paths", "ensured directory", {{"path", DisplayPath(*d)}});
  }

  // 6. The traffic statistics: "stats.db" in the application-data directory.
  if (auto data = paths::AppDataDir(app); !data) {
    log::Warn(kTarget, "stats: app_data_dir unavailable; feature disabled", {{"error", data.error()}});
  } else {
    auto mgr = std::make_shared<stats::StatsManager>(*data + "/stats.db", app.runtime().Executor(),
                                                     kernel_api::ControlPipe::ForApp(app));
    stats::StartStatsManager(*mgr);
    app.state().Manage(std::move(mgr));
  }

  // 7. Geodata files shipped with the program.
  InitFiles(app);

  // 8. A candidate engine configuration left by an interrupted write.
  if (auto work = paths::WorkDir(app)) subscription::CleanupStaleSubscribeTmp(*work);

  // 9. Engines left over from an earlier run.
  reap::ReapOrphanKernels(opts.reap);

  // 10. The rule lines read from rule-provider files, empty.
  app.state().Manage(std::make_shared<resources::ProviderCache>());

  // 11-13. Settings, log retention, and the one lock around the settings.
  auto loaded = config::LoadSettings(app);
  if (loaded.path) config::MigrateLegacySyncSettings(app, *loaded.path, loaded.settings);
  log::PruneOldLogs(*log_dir, loaded.settings.general.app_log_days);
  auto state = std::make_shared<config::SettingsState>();
  state->doc = std::move(loaded.settings);
  app.state().Manage(std::move(state));

  // 14-15. Launch at login follows the settings (DNS recovery runs with the
  // other start-up recoveries, step 19).
  app.state().Manage<config::AutostartReconciler>(std::make_shared<autostart::Reconciler>());
  autostart::ReconcileAutostart(handle);

  // 16. The session store; start-up ends without it.
  if (auto store = session::SetupSessionStore(app); !store) return Fail(store.error());
  // The subscription sync over that store: registered only, no worker yet.
  if (auto store = app.state().Get<session_store::SessionStore>()) subscription::RegisterSyncManager(app, store);

  // 17. Shared objects, then the main window's title.
  ManageSupervisor(handle);
  app.state().Manage<takeover::TrayStatusSync>(std::make_shared<tray::StatusSync>());
  if (auto& w = app.services().windows; w && w->HasMainWindow()) (void)w->SetTitle(display);

  // 18. The tray: the application does not start without it.
  if (auto t = tray::BuildTray(handle, display); !t) return Fail(t.error());

  // 19. What a run that did not end cleanly left behind: the DNS record, and
  // a system proxy still pointing at the engine that the reaper just ended.
  app.runtime().Spawn(takeover::RecoverAtStartup(handle), "recover_at_startup");
  return {};
}

}  // namespace tamrix::setup
