// The tray: its icon and thirteen-entry menu, the status it shows (always
// the active takeover kind), what each entry does, lightweight mode and the
// quit that runs without a window. Shell calls go to the main thread; a task
// that makes one waits until the main thread has done it.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"
#include "app/takeover/state.h"
#include "app/takeover/takeover.h"

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::tray {

inline constexpr std::string_view kTarget = "veltrane_lib::tray";

enum class TrayStatus { Idle, SysProxy, Tun };
inline constexpr std::array<std::string_view, 3> kStatusNames{"idle", "sysProxy", "tun"};
// "Idle", "SysProxy", "Tun".
std::string_view StatusDebug(TrayStatus s);
TrayStatus StatusFor(takeover::TakeoverKind k);
takeover::TakeoverKind KindFor(TrayStatus s);

struct Presentation {
  std::string_view status_text;
  std::string_view toggle_label;
  std::string_view icon_name;
};
const Presentation& PresentationFor(TrayStatus s);

// The status line of a tray that has not connected yet.
inline constexpr std::string_view kIdleLabel = "未连接";

// The menu items the status and the launch-at-login check reach, and the
// status shown last.
struct TrayMenuState {
  std::mutex mu;
  std::string status_item = "status";
  std::string toggle_item = "toggle-connect";
  std::string autostart_item = "autostart";
  TrayStatus last_status = TrayStatus::Idle;
};

// Registered once the tray icon "main" exists.
struct TrayIcon {
  std::string id = "main";
};

// The status icon as one PNG, decoded from its .ico by gdk-pixbuf.
Expected<std::string, std::string> IconPng(TrayStatus s);
// The embedded .ico bytes.
std::string_view IconFile(TrayStatus s);

// "<name> · <status text>".
std::string Tooltip(const std::string& display_name, TrayStatus s);

// The icon, tooltip and menu; pure, for the tray service and for tests.
Expected<TraySpec, std::string> TraySpecFor(App& app, const std::string& display_name);
// Builds the tray through the shell's tray service; its error aborts start-up.
Expected<void, std::string> BuildTray(const AppHandle& app, const std::string& display_name);
// What choosing a menu entry does; on the main thread.
void OnMenu(const AppHandle& app, const std::string& id);

// Brings the tray in line with the active takeover.
asio::awaitable<AppResult<void>> UpdateTrayStatus(AppHandle app);
// The takeover's idle sync through UpdateTrayStatus.
class StatusSync : public takeover::TrayStatusSync {
 public:
  asio::awaitable<AppResult<void>> UpdateTrayStatus(AppHandle app) override;
};
// "tray_set_status": the status argument is decoded by the caller and not used.
asio::awaitable<AppResult<void>> TraySetStatus(AppHandle app);
// "tray_set_autostart"; on the main thread.
AppResult<void> SetTrayAutostartCheck(App& app, bool checked);

// The three lines copy-env-vars puts on the clipboard, and the port they
// use: the one the running engine reports (mixed-port, else port), else the
// one of the configuration file it starts from; else why there is none.
std::string EnvVarsText(const std::string& port);
asio::awaitable<Expected<uint16_t, std::string>> EnvVarsPort(AppHandle app);

// Shows dir in the file manager: FileManager1.ShowItems, else the opener on
// its parent folder.
AppResult<void> RevealDir(App& app, const std::string& dir);

// Clears each kind in order, stops the engine and exits with 0.
asio::awaitable<void> LightweightQuit(AppHandle app, std::vector<takeover::TakeoverKind> kinds);

}  // namespace tamrix::tray
