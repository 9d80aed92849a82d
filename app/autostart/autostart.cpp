#include "app/autostart/autostart.h"

#include "app/atomicfile/atomicfile.h"
#include "app/config/commands.h"
#include "app/elevation/elevation.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"

#include <boost/json/object.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tamrix::autostart {
namespace {

// A desktop-file string value: backslash and the control characters the
// format names are escaped.
std::string StringValue(std::string_view v) {
  std::string out;
  for (char ch : v) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string EntryPath(const std::string& dir, const std::string& exe, std::string_view suffix) {
  return dir + "/" + EntryName(exe) + std::string(suffix) + ".desktop";
}

AppResult<void> WriteEntry(const std::string& dir, const std::string& path, const std::string& text) {
  if (auto made = paths::CreateDirAll(dir); !made) return made;
  auto w = atomicfile::WriteReplacing(path, text, 0644);
  if (!w) return Fail(AppError::Io("write task xml", w.error().tmp_path, w.error().code));
  return {};
}

}  // namespace

std::string EntryName(const std::string& exe_path) {
  std::string stem = std::filesystem::path(exe_path).stem().string();
  if (stem.empty() || !json::IsValidUtf8(stem)) return "veltrane";
  return stem;
}

std::string ExecArg(const std::string& arg) {
  std::string quoted = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    quoted += ch;
    if (ch == '%') quoted += '%';
  }
  quoted += '"';
  return StringValue(quoted);
}

std::string DesktopEntry(const std::string& exe_path, const std::string& name) {
  // GLib looks for the Exec program before it expands "%%", so it would
  // refuse such a path itself; env starts it with the same arguments.
  std::string program = exe_path.find('%') == std::string::npos ? "" : "env ";
  return "[Desktop Entry]\nType=Application\nName=" + StringValue(name) + "\nExec=" + program + ExecArg(exe_path) +
         " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Expected<std::string, std::string> AutostartDir(const App& app) {
  auto cfg = app.services().paths->ConfigDir();
  if (!cfg) return Fail(cfg.error());
  return *cfg + "/autostart";
}

void ReconcileAutostart(const AppHandle& app) {
  auto st = app->state().Get<config::SettingsState>();
  if (!st) return;
  bool autostart, admin;
  {
    std::lock_guard lk(st->mu);
    autostart = st->doc.general.autostart;
    admin = st->doc.general.admin_autostart;
  }
  auto exe = app->services().paths->ExecutablePath();
  auto dir = exe ? AutostartDir(*app) : Expected<std::string, std::string>(Fail(exe.error()));
  if (!exe || !dir) {
    log::Warn(kTarget, "autostart: current_exe failed; skipping Windows reconcile",
              {{"error", !exe ? exe.error() : dir.error()}});
    return;
  }
  std::string path = EntryPath(*dir, *exe, "");
  if (!autostart || admin) {
    ::unlink(path.c_str());
    return;
  }
  if (auto w = WriteEntry(*dir, path, DesktopEntry(*exe, AppDisplayName(*app))); !w) {
    log::Warn(kEntryTarget, "win_autostart: reg add (Run) failed", {{"error", w.error().Display()}});
  }
}

Rights Rights::System() { return Rights{elevation::IsProcessElevated, elevation::GrantTunBlocking}; }

AppResult<void> AdminAutostartSet(const AppHandle& app, config::SettingsState& state, bool enabled,
                                  const Rights& rights) {
  auto exe = app->services().paths->ExecutablePath();
  if (!exe) return Fail(AppError::Internal("current_exe failed: " + exe.error()));
  auto dir = AutostartDir(*app);
  if (!dir) return Fail(AppError::Internal("current_exe failed: " + dir.error()));
  std::string path = EntryPath(*dir, *exe, "-admin");
  if (enabled) {
    bool granted = rights.elevated(*app);
    if (!granted) {
      auto g = rights.grant(*app);
      if (!g && g.error().text().rfind("spawn pkexec failed: ", 0) == 0) {
        return Fail(AppError::Internal("schtasks create spawn failed: " + g.error().text().substr(21)));
      }
      granted = g.ok();
    }
    if (granted) {
      if (auto w = WriteEntry(*dir, path, DesktopEntry(*exe, AppDisplayName(*app))); !w) return w;
    }
    if (!Exists(path)) return Fail(AppError::Internal("admin autostart task was not created (UAC declined or blocked)"));
  } else {
    ::unlink(path.c_str());
    if (Exists(path)) return Fail(AppError::Internal("admin autostart task still present after delete"));
  }
  boost::json::object general;
  {
    std::lock_guard lk(state.mu);
    auto& g = state.doc.general;
    g.autostart = g.autostart || enabled;
    g.admin_autostart = enabled;
    general["appLogDays"] = g.app_log_days;
    general["autostart"] = g.autostart;
    general["silent"] = g.silent;
    general["adminAutostart"] = g.admin_autostart;
  }
  auto saved = config::SaveSection(app, state, "general", std::move(general));
  if (!saved) return Fail(std::move(saved).error());
  return {};
}

}  // namespace tamrix::autostart
