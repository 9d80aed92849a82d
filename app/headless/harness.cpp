#include "app/headless/harness.h"

#include "app/commands/table.h"
#include "app/json/reader.h"
#include "app/shell/xdg.h"

#include <boost/asio/executor_work_guard.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <stdexcept>

namespace tamrix::headless {

void RecordingSink::Deliver(std::string_view name, std::string_view payload) {
  std::lock_guard lk(mu_);
  if (!fail_on_.empty() && name == fail_on_) throw std::runtime_error("event sink failed on " + std::string(name));
  events_.push_back(Event{std::string(name), std::string(payload)});
}

void RecordingSink::FailOn(std::string name) {
  std::lock_guard lk(mu_);
  fail_on_ = std::move(name);
}

std::vector<Event> RecordingSink::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

Expected<void, std::string> RecordingOpener::Open(const std::string& target) {
  opened.push_back(target);
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return Fail(std::string("No such file or directory (os error 2)"));
  return {};
}

Expected<void, std::string> FakeWindows::CreateMainWindow(const WindowConfig& config) {
  calls.push_back("create:" + config.label);
  present = true;
  visible = false;
  return {};
}
Expected<void, std::string> FakeWindows::SetTitle(const std::string& t) {
  calls.push_back("title");
  title = t;
  return {};
}
Expected<void, std::string> FakeWindows::Show() {
  calls.push_back("show");
  visible = true;
  return {};
}
Expected<void, std::string> FakeWindows::Hide(const std::string& label) {
  calls.push_back("hide:" + label);
  if (!present || label != "main") return Fail(std::string("window not found"));
  visible = false;
  return {};
}
Expected<void, std::string> FakeWindows::SetSkipTaskbar(bool skip, const std::string& label) {
  calls.push_back(skip ? "skip_taskbar" : "restore_taskbar");
  skip_taskbar = skip;
  return {};
}
Expected<void, std::string> FakeWindows::Unminimize() {
  calls.push_back("unminimize");
  minimized = false;
  return {};
}
Expected<void, std::string> FakeWindows::Focus() {
  calls.push_back("focus");
  focused = true;
  return {};
}

namespace {
// Every entry of a menu by id, submenus included.
void Collect(const std::vector<TrayEntry>& menu, std::map<std::string, std::string>& labels,
             std::map<std::string, bool>& checked) {
  for (const auto& e : menu) {
    if (!e.id.empty()) labels[e.id] = e.label;
    if (e.kind == TrayEntry::Kind::Check) checked[e.id] = e.checked;
    Collect(e.children, labels, checked);
  }
}
}  // namespace

Expected<void, std::string> RecordingTray::Build(TraySpec s) {
  std::lock_guard lk(mu);
  if (built) return Fail(std::string("the tray is already built"));
  built = true;
  Collect(s.menu, labels, checked);
  tooltip = s.tooltip;
  icons.push_back(s.icon_name);
  spec = std::move(s);
  return {};
}

Expected<void, std::string> RecordingTray::SetLabel(const std::string& id, const std::string& label) {
  std::lock_guard lk(mu);
  if (!labels.count(id)) return Fail("no tray entry " + id);
  labels[id] = label;
  return {};
}

Expected<void, std::string> RecordingTray::SetChecked(const std::string& id, bool on) {
  std::lock_guard lk(mu);
  if (!fail_checked.empty()) return Fail(fail_checked);
  if (!checked.count(id)) return Fail("no tray check entry " + id);
  checked[id] = on;
  return {};
}

Expected<void, std::string> RecordingTray::SetTooltip(const std::string& t) {
  std::lock_guard lk(mu);
  if (!fail_tooltip.empty()) return Fail(fail_tooltip);
  tooltip = t;
  return {};
}

Expected<void, std::string> RecordingTray::SetIcon(const std::string& name, const std::string& png) {
  std::lock_guard lk(mu);
  if (!fail_icon.empty()) return Fail(fail_icon);
  if (png.rfind("\x89PNG", 0) != 0) return Fail(std::string("not a PNG"));
  icons.push_back(name);
  return {};
}

void IoMainExecutor::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

Harness::Harness(Options opts) {
  char tmpl[] = "/tmp/tamrix-headless-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(ResourceDir());
  std::string exe = ResourceDir() + "/tamrix";
  std::ofstream(exe) << "";
  if (opts.with_core_binary) std::ofstream(ResourceDir() + "/veltrane-core") << "";
  std::map<std::string, std::string> env = {{"HOME", root_ + "/home"},
                                            {"XDG_DATA_HOME", DataHome()},
                                            {"XDG_STATE_HOME", StateHome()},
                                            {"XDG_RUNTIME_DIR", root_}};
  ShellServices s;
  s.events = events;
  s.opener = opener;
  s.process = process;
  s.windows = windows;
  s.tray = tray;
  s.clipboard = clipboard;
  s.origins = std::make_shared<ExactOriginPolicy>();
  s.main = std::make_shared<IoMainExecutor>(main);
  s.paths = std::make_shared<XdgPathService>(
      [env](std::string_view k) -> std::optional<std::string> {
        auto it = env.find(std::string(k));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      exe);
  app_ = std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(2, 2),
                               std::move(opts.args));
  log::SetFilter("trace");
  log::SetSink(logs);
}

Harness::~Harness() {
  log::SetSink(nullptr);
  log::SetFilter("info");
  app_->runtime().Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

commands::Answer Harness::Call(std::string_view name, std::string_view args_json, std::string origin,
                               std::string window) {
  return CallWith(commands::AppDispatcher(), name, args_json, std::move(origin), std::move(window));
}

commands::Answer Harness::CallWith(const commands::Dispatcher& d, std::string_view name, std::string_view args_json,
                                   std::string origin, std::string window) {
  auto args = json::Read(args_json);
  if (!args) throw std::invalid_argument("bad test JSON: " + args.error().Display());
  std::optional<commands::Answer> answer;
  commands::Invocation inv;
  inv.name = std::string(name);
  inv.args = std::move(args).value();
  inv.origin = std::move(origin);
  inv.window = std::move(window);
  inv.reply = [&answer](commands::Answer a) { answer = std::move(a); };
  // Invocations arrive on the main thread.
  boost::asio::post(main, [&] { commands::HandleInvocation(app_, d, std::move(inv)); });
  main.restart();
  {
    // Keeps the loop alive while an asynchronous answer is still on its way.
    auto work = boost::asio::make_work_guard(main);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer && std::chrono::steady_clock::now() < until) main.run_one_for(std::chrono::milliseconds(20));
  }
  main.restart();
  if (!answer) throw std::runtime_error("no answer for " + std::string(name));
  return *answer;
}

}  // namespace tamrix::headless
