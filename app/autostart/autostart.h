// Launch at login through XDG autostart entries: "<entry>.desktop" under
// $XDG_CONFIG_HOME/autostart follows the general settings' autostart, and
// "<entry>-admin.desktop" stands for the launch with TUN rights, created
// (after the TUN grant when not yet elevated) and deleted only by
// "admin_autostart_set". Both start the executable with "--autostart".
#pragma once

#include "app/config/propagate.h"
#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/shell/app.h"

#include <functional>
#include <string>

namespace tamrix::autostart {

inline constexpr std::string_view kTarget = "veltrane_lib::autostart";
inline constexpr std::string_view kEntryTarget = "veltrane_lib::win_autostart";

// The executable's file stem, else "veltrane".
std::string EntryName(const std::string& exe_path);
// One Exec argument: double-quoted, with \ " ` $ escaped and % doubled, then
// written as a desktop-file string value.
std::string ExecArg(const std::string& arg);
// The entry's whole text.
std::string DesktopEntry(const std::string& exe_path, const std::string& name);
// <the path service's configuration folder>/autostart.
Expected<std::string, std::string> AutostartDir(const App& app);

// Makes "<entry>.desktop" match autostart and adminAutostart; never fails.
void ReconcileAutostart(const AppHandle& app);
// How the launch with TUN rights gets them.
struct Rights {
  std::function<bool(App&)> elevated;
  // The TUN grant (pkexec), run when the process is not elevated.
  std::function<AppResult<void>(App&)> grant;
  static Rights System();
};
// "admin_autostart_set".
AppResult<void> AdminAutostartSet(const AppHandle& app, config::SettingsState& state, bool enabled,
                                  const Rights& rights = Rights::System());

class Reconciler : public config::AutostartReconciler {
 public:
  void ReconcileAutostart(const AppHandle& app) override { autostart::ReconcileAutostart(app); }
};

}  // namespace tamrix::autostart
