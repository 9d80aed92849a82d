// The application's directories on Linux. Roaming data is the XDG data
// folder, local data the XDG state folder, each joined with the identifier:
//   app_data  $XDG_DATA_HOME/org.tamrix.desktop      (settings, stats.db)
//   assets    <app_data>/assets
//   work      <app_data>/work                         (the engine's home)
//   logs      $XDG_STATE_HOME/org.tamrix.desktop/logs
//   resource  the executable's directory
//   core      the directory of the engine program
// The resolvers only compute paths; InitDirs creates them with mode 0700.
#pragma once

#include "app/errors/app_error.h"
#include "app/shell/app.h"

#include <array>
#include <string>
#include <string_view>

namespace tamrix::paths {

enum class DirKey { AppData, Core, Assets, Work, Logs, Resource };
// The JSON texts of the keys, in the enumeration's order.
inline constexpr std::array<std::string_view, 6> kDirKeyNames{"app_data", "core", "assets", "work", "logs", "resource"};
// How a key is named in log records.
std::string_view DirKeyDebug(DirKey k);

// Results are paths or the path service's error text.
Expected<std::string, std::string> AppDataDir(const App& app);
Expected<std::string, std::string> LogDir(const App& app);
Expected<std::string, std::string> WorkDir(const App& app);
Expected<std::string, std::string> AssetsDir(const App& app);
// The engine program: beside the executable, or the build tree's copy.
AppResult<std::string> ResolveCoreBinaryPath(const App& app);
AppResult<std::string> CoreDir(const App& app);
AppResult<std::string> AppDirForKey(const App& app, DirKey key);

// Creates dir and its missing parents with mode 0700; an existing directory
// is left as it is. Fails as Io "create_dir_all".
AppResult<void> CreateDirAll(const std::string& dir);
// Creates the application-data, assets, work and log directories.
AppResult<void> InitDirs(const App& app);

// The app_paths answer: {resource_dir, app_data_dir, core_dir, assets_dir,
// work_dir, log_dir}; a failure is the error's display text (logged) or
// "path contains invalid UTF-8 characters".
Expected<std::string, std::string> AppPathsJson(const App& app);
// Opens the key's directory with the opener; failures are logged.
AppResult<void> OpenAppDir(const App& app, DirKey key);

}  // namespace tamrix::paths
