// "settings.json" on disk: its path, the writer that replaces it whole, the
// start-up load with its fallbacks and the migration of the legacy
// "sync-settings.json", and the two small writers other subsystems call.
#pragma once

#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/shell/app.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::config {

// <app data>/settings.json; Path with the resolver's cause.
AppResult<std::string> SettingsPath(const App& app);
// The path with its extension replaced by "json.tmp": settings.json.tmp.
std::string TempPathFor(std::string_view path);

// Replaces the file by the document: written whole to the temporary file
// (created 0600, it holds credentials), flushed to disk, then renamed over
// the target. Io "write settings tmp" leaves the target untouched; Io
// "rename settings tmp" also removes the temporary file.
AppResult<void> WriteSettings(const std::string& path, const Settings& s);

// The name a corrupt file is set aside under, in its folder:
// settings.broken-<%Y%m%dT%H%M%S local>.json; attempt > 1 adds "-<attempt>"
// before ".json" so that an earlier back-up of the same second survives.
std::string BackupPathFor(const std::string& path, std::chrono::system_clock::time_point t, int attempt = 1);

struct LoadedSettings {
  Settings settings;
  // The settings path when it could be resolved.
  std::optional<std::string> path;
};
// The start-up load: the file's document, or the defaults when the path, the
// file or its content is unusable; a corrupt file is renamed aside. Never
// writes settings.json.
LoadedSettings LoadSettings(const App& app, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Folds a legacy "sync-settings.json" into settings.sync and deletes it;
// writes the document when the interval changed.
void MigrateLegacySyncSettings(const App& app, const std::string& settings_path, Settings& s);

// The proxy-group names of the engine configuration; written only when they
// differ from the stored ones.
AppResult<void> SaveProxyGroupsCache(App& app, const std::vector<std::string>& names);
// The captured system DNS setting, or none once it was put back.
AppResult<void> SaveDnsOrigin(App& app, std::optional<std::string> origin);
// The sync section; written even when it holds the same interval already.
AppResult<void> SaveSyncSettings(App& app, const SyncSettings& sync);

}  // namespace tamrix::config
