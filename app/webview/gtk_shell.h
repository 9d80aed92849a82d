// The window shell on Linux: GTK 3 and WebKit2GTK. One hidden, frameless
// main window whose web view shows the embedded web UI from the custom
// scheme tamrix://localhost/, the invoke channel as script messages with a
// reply, events pushed into the page as function arguments, the desktop's
// clipboard and an AppIndicator tray. Everything here runs on the GTK main
// thread; Post() is the way in from other threads.
#pragma once

#include "app/bridge/channel.h"
#include "app/shell/app.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tamrix::instance {
class Guard;
}
namespace tamrix::assets {
class AssetTable;
}

namespace tamrix::webview {

struct ShellOptions {
  // Where the web view keeps local storage and its caches (persistent).
  std::string data_dir;
  // Where the tray's icon file is written.
  std::string runtime_dir;
  // The pages the custom scheme serves (the embedded web UI when null).
  const assets::AssetTable* assets = nullptr;
  // WebDriver may drive the main window's view (test runs only): the
  // view is made controlled by automation and is what a session gets.
  bool automation = false;
};

class GtkShell : public WindowShell, public ProcessControl, public MainExecutor, public Clipboard {
 public:
  explicit GtkShell(ShellOptions opts);
  ~GtkShell() override;

  // The application the shell serves; set once, before the loop runs.
  void SetApp(const AppHandle& app, std::shared_ptr<bridge::Hub> hub);
  void SetInstanceGuard(std::shared_ptr<instance::Guard> guard);
  // Loads the window's page (after the set-up step).
  void LoadPage();
  // Origins the page may call across origins (the provider's service, which
  // answers no CORS for our scheme): "scheme://host[:port]" each; the
  // web view matches the host on any port.
  void SetCorsOrigins(std::vector<std::string> origins);
  // Certificates the application verified on the service's hosts, {host,
  // PEM} each: the web view accepts exactly these there, so the page
  // trusts what the application trusts (its own anchors may differ).
  void TrustCertificates(const std::vector<std::pair<std::string, std::string>>& certs);
  // Runs the main loop until the application exits; the exit code.
  int Run();
  // Ends the loop with code, without asking anyone.
  void Quit(int code);
  // An exit request (tray quit, a signal, the last window gone): let
  // through unless the exit coordination holds it.
  void ExitRequest(int code);

  // WindowShell
  bool HasMainWindow() override;
  Expected<void, std::string> CreateMainWindow(const WindowConfig& config) override;
  Expected<void, std::string> SetTitle(const std::string& title) override;
  Expected<void, std::string> Show() override;
  Expected<void, std::string> Hide(const std::string& window_label) override;
  Expected<void, std::string> SetSkipTaskbar(bool skip, const std::string& window_label) override;
  Expected<void, std::string> Unminimize() override;
  Expected<void, std::string> Focus() override;
  Expected<void, std::string> RequestClose() override;
  Expected<void, std::string> Destroy() override;
  Expected<void, std::string> Minimize() override;
  Expected<bool, std::string> IsFullscreen() override;
  Expected<void, std::string> SetFullscreen(bool on) override;
  Expected<void, std::string> StartDragging() override;
  Expected<void, std::string> ToggleMaximize() override;

  // ProcessControl
  void RequestExit(int code) override;
  void ReleaseInstanceLock() override;
  Expected<void, std::string> RetakeInstanceLock() override;
  Expected<void, std::string> Restart() override;

  // MainExecutor
  void Post(std::function<void()> fn) override;

  // Clipboard
  Expected<void, std::string> WriteText(const std::string& text) override;
  Expected<std::string, std::string> ReadText() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The tray on AppIndicator (a StatusNotifierItem; where the desktop has no
// host for it, the library falls back to the older tray icon).
class AppIndicatorTray : public TrayShell {
 public:
  explicit AppIndicatorTray(std::string icon_dir);
  ~AppIndicatorTray() override;
  Expected<void, std::string> Build(TraySpec spec) override;
  Expected<void, std::string> SetLabel(const std::string& entry_id, const std::string& label) override;
  Expected<void, std::string> SetChecked(const std::string& entry_id, bool checked) override;
  Expected<void, std::string> SetTooltip(const std::string& tooltip) override;
  Expected<void, std::string> SetIcon(const std::string& name, const std::string& png) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The script injected into the top frame of the application's own pages:
// the invoke channel bound to the per-run token, and the drag regions.
std::string IpcScript(const std::string& token);

}  // namespace tamrix::webview
