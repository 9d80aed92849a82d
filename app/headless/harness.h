// The application without a display: a real App with temporary XDG folders,
// a small runtime, an io_context as main thread and recording fakes for the
// window shell's services. Tests drive it with Call(name, json) exactly as
// the web UI's bridge would, from the application's own origin.
#pragma once

#include "app/commands/dispatcher.h"
#include "app/logging/log.h"
#include "app/shell/app.h"

#include <boost/asio/io_context.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::headless {

struct Event {
  std::string name;
  std::string payload;
};

class RecordingSink : public EventSink {
 public:
  void Deliver(std::string_view name, std::string_view payload) override;
  std::vector<Event> Events() const;
  std::vector<std::string> Names() const;
  // From now on, delivering this event throws instead of recording it: a
  // fault in the middle of whatever task emits it.
  void FailOn(std::string name);

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::string fail_on_;
};

// Records what it was asked to open; fails for paths that do not exist,
// as the desktop's opener does.
class RecordingOpener : public Opener {
 public:
  Expected<void, std::string> Open(const std::string& target) override;
  std::vector<std::string> opened;
};

class RecordingProcess : public ProcessControl {
 public:
  void RequestExit(int code) override { exit_codes.push_back(code); }
  void ReleaseInstanceLock() override { ++instance_lock_releases; }
  Expected<void, std::string> RetakeInstanceLock() override {
    ++instance_lock_retakes;
    return {};
  }
  std::vector<int> exit_codes;
  int instance_lock_releases = 0;
  int instance_lock_retakes = 0;
};

// One main window that can be present or destroyed, recording calls.
class FakeWindows : public WindowShell {
 public:
  bool HasMainWindow() override { return present; }
  Expected<void, std::string> CreateMainWindow(const WindowConfig& config) override;
  Expected<void, std::string> SetTitle(const std::string& title) override;
  Expected<void, std::string> Show() override;
  Expected<void, std::string> Hide(const std::string& label) override;
  Expected<void, std::string> SetSkipTaskbar(bool skip, const std::string& label) override;
  Expected<void, std::string> Unminimize() override;
  Expected<void, std::string> Focus() override;
  Expected<void, std::string> Destroy() override {
    calls.push_back("destroy");
    present = false;
    return {};
  }
  Expected<void, std::string> RequestClose() override {
    calls.push_back("close");
    return {};
  }

  bool present = true;
  bool visible = true;
  bool skip_taskbar = false;
  bool minimized = false;
  bool focused = false;
  std::string title;
  std::vector<std::string> calls;
};

// The tray service, recording what it was asked to show; fail_* make the
// next calls of that kind fail with the text.
class RecordingTray : public TrayShell {
 public:
  Expected<void, std::string> Build(TraySpec spec) override;
  Expected<void, std::string> SetLabel(const std::string& entry_id, const std::string& label) override;
  Expected<void, std::string> SetChecked(const std::string& entry_id, bool checked) override;
  Expected<void, std::string> SetTooltip(const std::string& tooltip) override;
  Expected<void, std::string> SetIcon(const std::string& name, const std::string& png) override;

  mutable std::mutex mu;
  bool built = false;
  TraySpec spec;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> checked;
  std::string tooltip;
  std::vector<std::string> icons;
  std::string fail_icon, fail_tooltip, fail_checked;
};

class RecordingClipboard : public Clipboard {
 public:
  Expected<void, std::string> WriteText(const std::string& t) override {
    std::lock_guard lk(mu);
    text = t;
    return {};
  }
  Expected<std::string, std::string> ReadText() override {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class IoMainExecutor : public MainExecutor {
 public:
  explicit IoMainExecutor(boost::asio::io_context& io) : io_(io) {}
  void Post(std::function<void()> fn) override;

 private:
  boost::asio::io_context& io_;
};

struct Options {
  std::vector<std::string> args = {"tamrix"};
  // Engine program placed in the resource directory (its base name).
  bool with_core_binary = false;
};

class Harness {
 public:
  explicit Harness(Options opts = {});
  ~Harness();

  // Invokes a command as the web UI does and pumps the main thread until
  // the answer arrives.
  commands::Answer Call(std::string_view name, std::string_view args_json = "{}",
                        std::string origin = std::string(kAppOrigin), std::string window = "main");
  // Same with another dispatcher (for test tables).
  commands::Answer CallWith(const commands::Dispatcher& d, std::string_view name, std::string_view args_json,
                            std::string origin = std::string(kAppOrigin), std::string window = "main");

  App& app() { return *app_; }
  const AppHandle& handle() { return app_; }
  const std::string& root() const { return root_; }
  std::string DataHome() const { return root_ + "/data"; }
  std::string StateHome() const { return root_ + "/state"; }
  std::string ResourceDir() const { return root_ + "/bin"; }

  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingProcess> process = std::make_shared<RecordingProcess>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  boost::asio::io_context main;

 private:
  std::string root_;
  AppHandle app_;
};

// The same as h.Call(name, json).
inline commands::Answer callCommand(Harness& h, std::string_view name, std::string_view json) { return h.Call(name, json); }

}  // namespace tamrix::headless
