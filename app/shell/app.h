// The application handle: the context, the registry of shared objects, the
// runtime and the services the window shell supplies. The application is a
// library around this handle: the GTK shell drives it in the product, the
// headless harness drives it in tests.
#pragma once

#include "app/errors/app_error.h"
#include "app/result/expected.h"
#include "app/runtime/runtime.h"
#include "app/shell/context.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tamrix {

// Shared objects by type, one value per type; the first registration wins.
class StateRegistry {
 public:
  // False (and v dropped) when the type is already registered.
  template <typename T>
  bool Manage(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(v))).second;
  }
  template <typename T>
  std::shared_ptr<T> Get() const {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

// Delivers an event to every web view that subscribed to its name. The
// payload is JSON text.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Deliver(std::string_view name, std::string_view payload_json) = 0;
};

// Opens a path or URL with the system's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Expected<void, std::string> Open(const std::string& target) = 0;
};

// Exit and the single-instance guard.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void RequestExit(int code) = 0;
  virtual void ReleaseInstanceLock() = 0;
  // Takes the guard back after a release whose hand-over did not happen.
  virtual Expected<void, std::string> RetakeInstanceLock() { return {}; }
  // Starts the program again with the same arguments and ends this process.
  virtual Expected<void, std::string> Restart() { return Fail(std::string("restart is not supported by this shell")); }
};

// The main window (label "main"). Errors are the shell's texts.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual bool HasMainWindow() = 0;
  virtual Expected<void, std::string> CreateMainWindow(const WindowConfig& config) = 0;
  virtual Expected<void, std::string> SetTitle(const std::string& title) = 0;
  virtual Expected<void, std::string> Show() = 0;
  virtual Expected<void, std::string> Hide(const std::string& window_label) = 0;
  virtual Expected<void, std::string> SetSkipTaskbar(bool skip, const std::string& window_label = "main") = 0;
  virtual Expected<void, std::string> Unminimize() = 0;
  virtual Expected<void, std::string> Focus() = 0;
  // The operations behind the web UI's window commands; a shell without a
  // real window answers them with an error.
  // Raises the window's close request, as the window manager's close does.
  virtual Expected<void, std::string> RequestClose() { return Unsupported(); }
  virtual Expected<void, std::string> Destroy() { return Unsupported(); }
  virtual Expected<void, std::string> Minimize() { return Unsupported(); }
  virtual Expected<bool, std::string> IsFullscreen() { return Fail(std::string(kNoWindow)); }
  virtual Expected<void, std::string> SetFullscreen(bool) { return Unsupported(); }
  // Moves the window with the pointer from the button press that is going on.
  virtual Expected<void, std::string> StartDragging() { return Unsupported(); }
  virtual Expected<void, std::string> ToggleMaximize() { return Unsupported(); }

 protected:
  static constexpr std::string_view kNoWindow = "window not found";
  static Expected<void, std::string> Unsupported() { return Fail(std::string(kNoWindow)); }
};

// Text on the desktop's clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Expected<void, std::string> WriteText(const std::string& text) = 0;
  virtual Expected<std::string, std::string> ReadText() = 0;
};

// The tray icon and its menu. Entries are chosen on the main thread.
struct TrayEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayEntry> children;  // Submenu
};

struct TraySpec {
  std::string id;
  // PNG bytes of the icon, and the name it is kept under.
  std::string icon_png;
  std::string icon_name;
  std::string tooltip;
  std::vector<TrayEntry> menu;
  // Called with the id of the chosen entry.
  std::function<void(const std::string& id)> on_menu;
  // Called when the icon itself is activated (primary click where the desktop reports it).
  std::function<void()> on_activate;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual Expected<void, std::string> Build(TraySpec spec) = 0;
  virtual Expected<void, std::string> SetLabel(const std::string& entry_id, const std::string& label) = 0;
  virtual Expected<void, std::string> SetChecked(const std::string& entry_id, bool checked) = 0;
  virtual Expected<void, std::string> SetTooltip(const std::string& tooltip) = 0;
  // A new icon; each distinct picture has its own name, since hosts cache
  // icons by name.
  virtual Expected<void, std::string> SetIcon(const std::string& name, const std::string& png) = 0;
};

// Which callers may invoke commands: only pages of the application's own
// origin. The shell asks it on every call with the calling view's origin.
class OriginPolicy {
 public:
  virtual ~OriginPolicy() = default;
  virtual bool Allows(std::string_view origin) const = 0;
};

// The origin the embedded web UI is served from.
inline constexpr std::string_view kAppOrigin = "tamrix://localhost";

// Accepts exactly one origin.
class ExactOriginPolicy : public OriginPolicy {
 public:
  explicit ExactOriginPolicy(std::string origin = std::string(kAppOrigin)) : origin_(std::move(origin)) {}
  bool Allows(std::string_view origin) const override { return origin == origin_; }

 private:
  std::string origin_;
};

// Runs work on the main thread (the GTK loop in the product).
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void Post(std::function<void()> fn) = 0;
};

// The user's folders and the program's own location. Errors are texts.
class PathService {
 public:
  virtual ~PathService() = default;
  // Roaming application data: $XDG_DATA_HOME, else ~/.local/share.
  virtual Expected<std::string, std::string> RoamingDataDir() const = 0;
  // Local (not roaming) application data: $XDG_STATE_HOME, else ~/.local/state.
  virtual Expected<std::string, std::string> LocalDataDir() const = 0;
  // The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
  virtual Expected<std::string, std::string> ConfigDir() const { return Fail(std::string("no configuration folder")); }
  // The per-user runtime directory: $XDG_RUNTIME_DIR when it is usable.
  virtual Expected<std::string, std::string> RuntimeDir() const = 0;
  // The directory that holds the executable.
  virtual Expected<std::string, std::string> ResourceDir() const = 0;
  virtual Expected<std::string, std::string> ExecutablePath() const = 0;
};

struct ShellServices {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<WindowShell> windows;
  std::shared_ptr<OriginPolicy> origins;
  std::shared_ptr<MainExecutor> main;
  std::shared_ptr<PathService> paths;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<TrayShell> tray;
};

class App {
 public:
  App(AppContext ctx, ShellServices services, std::shared_ptr<runtime::Runtime> rt, std::vector<std::string> args)
      : ctx_(std::move(ctx)), rt_(std::move(rt)), services_(std::move(services)), args_(std::move(args)) {}

  const AppContext& context() const { return ctx_; }
  StateRegistry& state() { return state_; }
  const ShellServices& services() const { return services_; }
  runtime::Runtime& runtime() { return *rt_; }
  // The process's command-line arguments, program name first.
  const std::vector<std::string>& args() const { return args_; }

 private:
  AppContext ctx_;
  // Declared before the registry, so the runtime outlives the shared objects
  // whose task handles still point into it when the application goes.
  std::shared_ptr<runtime::Runtime> rt_;
  StateRegistry state_;
  ShellServices services_;
  std::vector<std::string> args_;
};

using AppHandle = std::shared_ptr<App>;

// The name the application presents itself under: the product name, else
// VELTRANE_APP_NAME (also when empty), else "Veltrane".
std::string AppDisplayName(const App& app);

}  // namespace tamrix
