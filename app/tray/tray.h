// The tray icon the set-up step builds: the product's icon, the display name
// with the connection status as its tooltip and the menu entries that exist
// so far (bring the window back, quit). The window shell's tray service
// (AppIndicator on Linux) shows it.
#pragma once

#include "app/shell/app.h"

#include <string>

namespace tamrix::tray {

// The status line of a tray that has not connected yet.
inline constexpr std::string_view kIdleLabel = "未连接";

// The icon, tooltip and menu; pure, for the tray service and for tests.
TraySpec TraySpecFor(App& app, const std::string& display_name);
// Builds the tray through the shell's tray service; its error aborts start-up.
Expected<void, std::string> BuildTray(App& app, const std::string& display_name);
// What choosing a menu entry does.
void OnMenu(App& app, const std::string& id);

}  // namespace tamrix::tray
