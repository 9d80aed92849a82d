#include "app/tray/tray.h"

#include "app/assets/assets.h"
#include "app/exit/exit_flow.h"

namespace tamrix::tray {

TraySpec TraySpecFor(App& app, const std::string& display_name) {
  TraySpec s;
  s.id = "main";
  if (auto png = assets::Embedded().Get("/logo-mark-lime.png")) s.icon_png = std::move(*png);
  s.tooltip = display_name + " \u00b7 " + std::string(kIdleLabel);
  using K = TrayEntry::Kind;
  s.menu = {
      TrayEntry{K::Item, "status", std::string(kIdleLabel), false, false, {}},
      TrayEntry{K::Separator, "", "", true, false, {}},
      TrayEntry{K::Item, "show", "显示主窗口", true, false, {}},
      TrayEntry{K::Separator, "", "", true, false, {}},
      TrayEntry{K::Item, "quit", "退出应用", true, false, {}},
  };
  return s;
}

void OnMenu(App& app, const std::string& id) {
  if (id == "show") return exit::FocusMainWindow(app);
  // Quitting is an exit request like any other: held back while the web
  // UI's exit guard is armed.
  if (id == "quit") return app.services().process->RequestExit(0);
}

Expected<void, std::string> BuildTray(App& app, const std::string& display_name) {
  auto& tray = app.services().tray;
  if (!tray) return {};
  TraySpec s = TraySpecFor(app, display_name);
  App* a = &app;
  // The tray lives as long as the application, which outlives the main loop.
  s.on_menu = [a](const std::string& id) { OnMenu(*a, id); };
  s.on_activate = [a] { exit::FocusMainWindow(*a); };
  return tray->Build(std::move(s));
}

}  // namespace tamrix::tray
