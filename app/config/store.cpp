#include "app/config/store.h"

#include "app/atomicfile/atomicfile.h"
#include "app/config/codec.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tamrix::config {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::config";

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name without its extension; a leading dot starts no extension.
std::string_view Stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Renames without ever replacing an existing target.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename that way; a hard link never replaces.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Moves a corrupt file aside; the back-up path, or nullopt after logging.
std::optional<std::string> BackUp(const std::string& path, std::chrono::system_clock::time_point now) {
  if (Dir(path).empty()) return std::nullopt;
  int err = 0;
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::string backup = BackupPathFor(path, now, attempt);
    if (RenameNoReplace(path, backup) == 0) return backup;
    err = errno;
    if (err != EEXIST) break;
  }
  log::Error(kTarget, "config: failed to back up corrupt settings file", {{"error", OsErrorText(Errno(err))}});
  return std::nullopt;
}

std::shared_ptr<SettingsState> SharedState(App& app) { return app.state().Get<SettingsState>(); }

// The two small writers: change one member under the lock, write, install.
template <typename Same, typename Change>
AppResult<void> SaveMember(App& app, std::string_view op, Same same, Change change) {
  auto path = SettingsPath(app);
  if (!path) return Fail(std::move(path).error());
  auto state = SharedState(app);
  if (!state) return Fail(AppError::Internal("settings state unavailable"));
  std::lock_guard lk(state->mu);
  if (same(state->doc)) return {};
  Settings copy = state->doc;
  change(copy);
  if (auto w = WriteSettings(*path, copy); !w) {
    log::Error(kTarget, "config: settings write failed", {{"op", std::string(op)}, {"error", w.error().Display()}});
    return w;
  }
  state->doc = std::move(copy);
  return {};
}

}  // namespace

AppResult<std::string> SettingsPath(const App& app) {
  auto dir = paths::AppDataDir(app);
  if (!dir) return Fail(AppError::Path(std::move(dir).error()));
  std::string out = *dir;
  if (out.empty() || out.back() != '/') out += '/';
  return out + "settings.json";
}

std::string TempPathFor(std::string_view path) {
  std::string_view name = BaseName(path);
  std::string_view dir = path.substr(0, path.size() - name.size());
  return std::string(dir) + std::string(Stem(name)) + ".json.tmp";
}

AppResult<void> WriteSettings(const std::string& path, const Settings& s) {
  // Serialised whole before any file is touched.
  std::string text = SettingsToFileText(s);
  std::string tmp = TempPathFor(path);
  // The document holds credentials: an older temporary file keeps no wider
  // mode. On disk before the rename, so a power loss never leaves an empty
  // file in place of the settings, and the rename is flushed too.
  if (std::error_code err = atomicfile::WriteFlushed(tmp, text, 0600)) {
    return Fail(AppError::Io("write settings tmp", tmp, err));
  }
  if (std::error_code err = atomicfile::RenameDurably(tmp, path)) {
    ::unlink(tmp.c_str());
    return Fail(AppError::Io("rename settings tmp", tmp, err));
  }
  return {};
}

std::string BackupPathFor(const std::string& path, std::chrono::system_clock::time_point t, int attempt) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  std::string dir = Dir(path);
  std::string stem(Stem(BaseName(path)));
  if (stem.empty()) stem = "settings";
  std::string name = stem + ".broken-" + std::string(stamp, n);
  if (attempt > 1) name += fmt::format("-{}", attempt);
  name += ".json";
  return dir == "/" ? "/" + name : dir + "/" + name;
}

LoadedSettings LoadSettings(const App& app, std::chrono::system_clock::time_point now) {
  auto path = SettingsPath(app);
  if (!path) {
    log::Error(kTarget, "config: failed to resolve settings path; using defaults", {{"error", path.error().Display()}});
    return {DefaultSettings(), std::nullopt};
  }
  auto bytes = atomicfile::ReadWhole(*path);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      log::Error(kTarget, "config: read failed; using defaults",
                 {{"error", OsErrorText(bytes.error())}, {"path", DisplayPath(*path)}});
    }
    return {DefaultSettings(), *path};
  }
  auto parsed = DeserializeSettings(*bytes);
  if (parsed) return {std::move(parsed).value(), *path};
  auto backup = BackUp(*path, now);
  log::Error(kTarget, "config: settings file is corrupt; backed up and using defaults",
             {{"error", parsed.error().Display()}, {"backup", backup ? DisplayPath(*backup) : std::string("none")}});
  return {DefaultSettings(), *path};
}

void MigrateLegacySyncSettings(const App& app, const std::string& settings_path, Settings& s) {
  SyncInterval before = s.sync.interval;
  auto dir = paths::AppDataDir(app);
  if (!dir) return;
  std::string legacy = *dir + "/sync-settings.json";
  auto bytes = atomicfile::ReadWhole(legacy);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      log::Warn(kTarget, "config: legacy sync-settings unreadable; leaving in place",
                {{"error", OsErrorText(bytes.error())}, {"path", DisplayPath(legacy)}});
    }
    return;
  }
  auto parsed = DeserializeSyncSettings(*bytes);
  if (!parsed) {
    log::Warn(kTarget, "config: legacy sync-settings corrupt; removing without migration",
              {{"error", parsed.error().Display()}, {"path", DisplayPath(legacy)}});
    ::unlink(legacy.c_str());
    return;
  }
  if (s.sync.interval == SyncInterval::SixHourly) {
    s.sync.interval = parsed->interval;
    if (::unlink(legacy.c_str()) != 0) {
      log::Warn(kTarget, "config: migrated sync prefs but legacy file removal failed",
                {{"error", OsErrorText(Errno(errno))}, {"path", DisplayPath(legacy)}});
    } else {
      log::Info(kTarget, "config: migrated legacy sync-settings.json into settings.sync");
    }
  } else {
    log::Info(kTarget, "config: settings.sync already populated; deleting legacy file without migration",
              {{"path", DisplayPath(legacy)}});
    ::unlink(legacy.c_str());
  }
  if (s.sync.interval != before) {
    if (auto w = WriteSettings(settings_path, s); !w) {
      log::Warn(kTarget, "config: save after sync-settings migration failed", {{"error", w.error().Display()}});
    }
  }
}

AppResult<void> SaveProxyGroupsCache(App& app, const std::vector<std::string>& names) {
  return SaveMember(
      app, "proxy_groups_cache", [&](const Settings& s) { return s.last_known_proxy_groups == names; },
      [&](Settings& s) { s.last_known_proxy_groups = names; });
}

AppResult<void> SaveDnsOrigin(App& app, std::optional<std::string> origin) {
  return SaveMember(
      app, "dns_origin", [&](const Settings& s) { return s.dns_origin == origin; },
      [&](Settings& s) { s.dns_origin = origin; });
}

AppResult<void> SaveSyncSettings(App& app, const SyncSettings& sync) {
  return SaveMember(
      app, "sync", [](const Settings&) { return false; }, [&](Settings& s) { s.sync = sync; });
}

}  // namespace tamrix::config
