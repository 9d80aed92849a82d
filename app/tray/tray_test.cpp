#include "app/tray/tray.h"

#include "app/config/settings.h"
#include "app/config/store.h"
#include "app/exit/exit_coordinator.h"
#include "app/exit/exit_flow.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/kernel/test_fixture.h"
#include "app/paths/paths.h"
#include "app/sysproxy/sysproxy.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tamrix::tray {
namespace {

using kernel::testing::WaitUntil;
using namespace std::chrono_literals;
using takeover::TakeoverKind;

// Every entry as "<id>|<label>" in menu order, submenus inlined after
// their own line; separators as "-", disabled entries marked "!", checked "✓".
void Flatten(const std::vector<TrayEntry>& menu, std::vector<std::string>& out) {
  for (const auto& e : menu) {
    if (e.kind == TrayEntry::Kind::Separator) {
      out.push_back("-");
      continue;
    }
    out.push_back(e.id + "|" + e.label + (e.enabled ? "" : "!") + (e.checked ? "\u2713" : ""));
    Flatten(e.children, out);
  }
}

class Tray : public ::testing::Test {
 public:
  void SetUp() override {
    unsetenv("VELTRANE_DEV_COEXIST");
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    st->doc = config::DefaultSettings();
    h.app().state().Manage(st);
    h.app().state().Manage(coord);
    takeover::WriteActive({});
  }
  void TearDown() override {
    takeover::WriteActive({});
    unsetenv("VELTRANE_DEV_COEXIST");
  }
  void Build() { ASSERT_TRUE(BuildTray(h.handle(), "TAMRIX").ok()); }
  std::string Label(const std::string& id) {
    std::lock_guard lk(h.tray->mu);
    return h.tray->labels[id];
  }
  headless::Harness h;
  std::shared_ptr<config::SettingsState> st = std::make_shared<config::SettingsState>();
  std::shared_ptr<exit::ExitCoordinator> coord = std::make_shared<exit::ExitCoordinator>();
};

TEST_F(Tray, TheMenuAtStart) {
  st->doc.general.autostart = true;
  Build();
  std::vector<std::string> items;
  Flatten(h.tray->spec.menu, items);
  EXPECT_EQ(items, (std::vector<std::string>{
                       "status|未连接!", "-", "toggle-connect|连接", "show|显示主窗口", "-", "autostart|开机自启动\u2713",
                       "-", "open-dir|打开目录", "open-data|应用目录", "open-work|工作目录", "open-core|内核目录",
                       "open-logs|日志目录", "copy-env-vars|复制环境变量", "-", "lightweight|轻量模式",
                       "restart|重启应用", "quit|退出应用"}));
  EXPECT_EQ(h.tray->spec.menu.size(), 13u);
  EXPECT_EQ(h.tray->tooltip, "TAMRIX \u00b7 未连接");
  EXPECT_EQ(h.tray->spec.icon_name, "tamrix-tray-idle");
  EXPECT_EQ(h.tray->spec.icon_png.substr(1, 3), "PNG");
  ASSERT_TRUE(h.app().state().Get<TrayMenuState>());
}

TEST_F(Tray, IconsAreFiveImageIcoFilesDecodedToDistinctPngs) {
  std::set<std::string> pngs;
  for (auto s : {TrayStatus::Idle, TrayStatus::SysProxy, TrayStatus::Tun}) {
    auto ico = IconFile(s);
    EXPECT_EQ(ico.size(), 34494u);
    EXPECT_EQ(static_cast<unsigned char>(ico[4]), 5u);
    auto png = IconPng(s);
    ASSERT_TRUE(png.ok()) << png.error();
    pngs.insert(*png);
  }
  EXPECT_EQ(pngs.size(), 3u);
}

TEST_F(Tray, StatusFollowsTheActiveKindWhateverTheWebUiSends) {
  Build();
  takeover::WriteActive({1, TakeoverKind::Tun});
  EXPECT_EQ(h.Call("tray_set_status", R"({"status":"idle"})").json, "null");
  EXPECT_EQ(Label("status"), "TUN 模式运行中");
  EXPECT_EQ(Label("toggle-connect"), "断开连接");
  EXPECT_EQ(h.tray->icons.back(), "tamrix-tray-tun");
  EXPECT_EQ(h.tray->tooltip, "TAMRIX \u00b7 TUN 模式运行中");

  // Refused by the argument decoding, before the lock is waited for.
  auto held = takeover::TakeoverLock().TryLock();
  ASSERT_TRUE(held);
  auto a = h.Call("tray_set_status", R"({"status":"Tun"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("unknown variant `Tun`, expected one of `idle`, `sysProxy`, `tun`"), std::string::npos);
  held->Release();

  // While exiting only the remembered status changes.
  takeover::WriteActive({1, TakeoverKind::SysProxy});
  coord->exiting = true;
  EXPECT_EQ(h.Call("tray_set_status", R"({"status":"sysProxy"})").json, "null");
  EXPECT_EQ(Label("status"), "TUN 模式运行中");
  EXPECT_EQ(h.app().state().Get<TrayMenuState>()->last_status, TrayStatus::SysProxy);
  coord->exiting = false;

  h.tray->fail_icon = "icon refused";
  EXPECT_EQ(h.Call("tray_set_status", R"({"status":"sysProxy"})").json, R"("internal: tray set_icon failed: icon refused")");
  EXPECT_EQ(Label("status"), "系统代理已接管");
}

TEST_F(Tray, WithoutTheIconTheMenuStillChanges) {
  // No tray state yet: the check has nowhere to go and that is no error.
  EXPECT_EQ(h.Call("tray_set_autostart", R"({"checked":true})").json, "null");
  h.app().state().Manage(std::make_shared<TrayMenuState>());
  {
    std::lock_guard lk(h.tray->mu);
    h.tray->labels = {{"status", ""}, {"toggle-connect", ""}};
  }
  takeover::WriteActive({1, TakeoverKind::SysProxy});
  EXPECT_EQ(h.Call("tray_set_status", R"({"status":"idle"})").json, R"("internal: tray icon not initialized")");
  EXPECT_EQ(Label("status"), "系统代理已接管");
  EXPECT_EQ(h.Call("set_menu_language", R"({"lang":"en-US"})").json, "null");
}

// The settings keep the seeded port while the engine's configuration names
// another: the copied lines must name the one the engine listens on.
class TrayEnvVars : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    UseEngine(VELTRANE_ENGINE_BINARY);
    st->doc = config::DefaultSettings();
    st->doc.kelvan = *json::Read(R"({"mixedPort":33893})");
    h.app().state().Manage(st);
  }
  void Config(const std::string& text) { std::ofstream(work + "/subscribe.yaml") << text; }
  // Chooses the entry and pumps the main thread until the clipboard holds
  // the lines or the copy's failure is logged.
  std::string Copy() {
    {
      std::lock_guard lk(h.clipboard->mu);
      h.clipboard->text.clear();
    }
    size_t failed = Logged("tray: copy env vars failed").size();
    OnMenu(h.handle(), "copy-env-vars");
    std::string out;
    WaitUntil([&] {
      h.main.restart();
      if (h.main.run_one_for(20ms) == 0) std::this_thread::sleep_for(5ms);
      std::lock_guard lk(h.clipboard->mu);
      out = h.clipboard->text;
      if (!out.empty()) return true;
      auto logged = Logged("tray: copy env vars failed");
      if (logged.size() == failed) return false;
      const std::string* error = logged.back().FieldValue("error");
      out = "failed: " + (error ? *error : std::string("(no error field)"));
      return true;
    });
    return out;
  }
  static std::string Lines(uint16_t p) {
    std::string n = std::to_string(p);
    return "http_proxy=http://127.0.0.1:" + n + "\nhttps_proxy=http://127.0.0.1:" + n + "\nall_proxy=socks5://127.0.0.1:" + n;
  }
  std::shared_ptr<config::SettingsState> st = std::make_shared<config::SettingsState>();
};

// Claimed below the kernel's range for outgoing connections, as every test's are.
uint16_t FreePort() { return veltrane::testing::FreePort(); }

TEST_F(TrayEnvVars, TheRunningEngineNamesThePort) {
  uint16_t port = FreePort();
  Config("mode: rule\nmixed-port: " + std::to_string(port) + "\n");
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(kernel::StateKind::Running, 60s)) << Status().Debug();
  // The file changes after the start: the engine's own answer counts.
  Config("mode: rule\nmixed-port: 1\n");
  EXPECT_EQ(Copy(), Lines(port));
  // Logged once the clipboard has taken the lines.
  ASSERT_TRUE(WaitUntil([&] { return Logged("tray: copied proxy env vars").size() == 1; }));
  EXPECT_EQ(*Logged("tray: copied proxy env vars")[0].FieldValue("port"), std::to_string(port));
}

TEST_F(TrayEnvVars, WithoutAnEngineTheConfigurationFileNamesIt) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"mixed-port: 23893\nport: 7890\n", "23893"},
      {"port: 7890\n", "7890"},
      {"mixed-port: 0\nport: 8080\n", "8080"},
      {"mixed-port: 0\n", "failed: the engine is not running and subscribe.yaml names no proxy port; connect first"},
      {"mixed-port: 70000\n", "failed: the engine is not running and subscribe.yaml names no proxy port; connect first"},
      // Before the first sync: the port the settings' engine section sets.
      {nullptr, "33893"},
  };
  for (const auto& c : cases) {
    if (c.yaml) {
      Config(c.yaml);
    } else {
      std::filesystem::remove(work + "/subscribe.yaml");
    }
    std::string want = c.want;
    if (want.rfind("failed: ", 0) != 0) want = Lines(static_cast<uint16_t>(std::stoi(want)));
    EXPECT_EQ(Copy(), want) << (c.yaml ? c.yaml : "(no file)");
  }
  // Nor a section that sets one: nothing is copied.
  {
    std::lock_guard lk(st->mu);
    st->doc.kelvan = *json::Read(R"({"mode":"rule"})");
  }
  EXPECT_EQ(Copy(), "failed: the engine is not running and subscribe.yaml cannot be read; connect first");
}

TEST_F(Tray, RevealFallsBackToOpeningTheParentFolder) {
  Build();
  // No file manager answers on this test's bus (or there is no bus).
  OnMenu(h.handle(), "open-data");
  auto data = *paths::AppDataDir(h.app());
  ASSERT_EQ(h.opener->opened.size(), 1u);
  EXPECT_EQ(h.opener->opened[0], std::filesystem::path(data).parent_path().string());
  // "open-dir" is the submenu itself: nothing happens.
  OnMenu(h.handle(), "open-dir");
  OnMenu(h.handle(), "status");
  EXPECT_EQ(h.opener->opened.size(), 1u);
}

TEST_F(Tray, AFailedAutostartWriteKeepsTheOldValue) {
  st->doc.general.autostart = true;
  Build();
  auto path = *config::SettingsPath(h.app());
  std::filesystem::create_directories(path + ".tmp");  // the writer's temporary file cannot be made
  OnMenu(h.handle(), "autostart");
  EXPECT_TRUE(st->doc.general.autostart);
  EXPECT_TRUE(h.tray->checked["autostart"]);
  EXPECT_EQ(h.logs->WithMessage("tray: autostart toggle failed").size(), 1u);
  std::filesystem::remove_all(path + ".tmp");
  OnMenu(h.handle(), "autostart");
  EXPECT_FALSE(st->doc.general.autostart);
  EXPECT_FALSE(h.tray->checked["autostart"]);
  EXPECT_EQ(h.logs->WithMessage("tray: autostart toggled via menu").size(), 1u);
}

TEST_F(Tray, AFailedRestartKeepsThisInstanceWhole) {
  Build();
  coord->armed = true;
  OnMenu(h.handle(), "restart");
  EXPECT_EQ(h.process->instance_lock_releases, 1);
  EXPECT_EQ(h.process->instance_lock_retakes, 1);
  EXPECT_TRUE(coord->armed);
  EXPECT_FALSE(coord->exiting);
  EXPECT_FALSE(coord->ritual_done);
}

class Store : public sysproxy::ProxyStore {
 public:
  asio::awaitable<AppResult<void>> Write(sysproxy::ProxySetting s) override {
    std::lock_guard lk(mu);
    writes.push_back(s.mode == sysproxy::ProxySetting::Mode::None ? "none" : "manual");
    co_return AppResult<void>();
  }
  asio::awaitable<AppResult<sysproxy::ProxySetting>> Read() override { co_return sysproxy::ProxySetting{}; }
  std::mutex mu;
  std::vector<std::string> writes;
};

TEST_F(Tray, LightweightModeRefusesExitsAndItsQuitClearsTheShownKind) {
  Build();
  auto store = std::make_shared<Store>();
  h.app().state().Manage<sysproxy::ProxyStore>(store);
  auto sup = std::make_shared<kernel::Supervisor>();
  h.app().state().Manage(sup);
  OnMenu(h.handle(), "lightweight");
  EXPECT_FALSE(h.windows->present);
  EXPECT_TRUE(coord->lightweight_mode);
  EXPECT_TRUE(exit::OnExitRequested(h.app()));
  EXPECT_EQ(h.logs->WithMessage("tray: entered lightweight mode (window destroyed)").size(), 1u);

  takeover::WriteActive({1, TakeoverKind::SysProxy});
  ASSERT_EQ(h.Call("tray_set_status", R"({"status":"sysProxy"})").json, "null");
  OnMenu(h.handle(), "quit");
  ASSERT_TRUE(WaitUntil([&] { return !h.process->exit_codes.empty(); }));
  EXPECT_EQ(h.process->exit_codes, std::vector<int>{0});
  EXPECT_EQ(store->writes, std::vector<std::string>{"none"});
  EXPECT_EQ(takeover::ActiveKind(), TakeoverKind::None);
  EXPECT_FALSE(coord->lightweight_mode);
  EXPECT_TRUE(coord->ritual_done && coord->exiting);
  EXPECT_FALSE(exit::OnExitRequested(h.app()));
}

TEST_F(Tray, QuitWithoutTrayStateClearsBothKinds) {
  auto store = std::make_shared<Store>();
  h.app().state().Manage<sysproxy::ProxyStore>(store);
  h.windows->present = false;
  OnMenu(h.handle(), "quit");
  ASSERT_TRUE(WaitUntil([&] { return !h.process->exit_codes.empty(); }));
  EXPECT_EQ(h.logs->WithMessage("lightweight quit: tray state unavailable; clearing all takeover kinds").size(), 1u);
  // sysProxy, then tun (whose TUN disable finds no engine).
  EXPECT_EQ(store->writes, (std::vector<std::string>{"none", "none"}));
  auto warned = h.logs->WithMessage("lightweight quit: takeover clear failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].FieldValue("kind"), "Tun");
}

TEST_F(Tray, ToggleConnectAndShow) {
  Build();
  OnMenu(h.handle(), "toggle-connect");
  EXPECT_EQ(h.events->Names(), std::vector<std::string>{"tray:toggle-connect"});
  h.windows->present = false;
  coord->lightweight_mode = true;
  OnMenu(h.handle(), "show");
  EXPECT_TRUE(h.windows->present);
  EXPECT_FALSE(coord->lightweight_mode);
}

}  // namespace
}  // namespace tamrix::tray
