#include "app/commands/table.h"

#include "app/config/settings.h"
#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/paths/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace tamrix::commands {
namespace {

using headless::Harness;

boost::json::value Parse(const std::string& s) {
  auto v = json::Read(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : boost::json::value();
}

TEST(CommandTable, NamesModesAndKeys) {
  struct Row {
    std::string_view name;
    Mode mode;
    std::vector<std::string_view> args, state;
  } want[] = {
      {"app_quit", Mode::Inline, {}, {"coord"}},
      {"app_exit_guard_set", Mode::Sync, {"armed"}, {"coord"}},
      {"launch_should_hide", Mode::Sync, {}, {"settings"}},
      {"release_instance_lock", Mode::Sync, {}, {}},
      {"app_paths", Mode::Sync, {}, {}},
      {"open_app_dir", Mode::Sync, {"key"}, {}},
      {"minimize_main_window", Mode::Sync, {}, {}},
      {"ui_log_error", Mode::Sync, {"scope", "message"}, {}},
      {"device_meta", Mode::Sync, {}, {}},
      {"resolve_panel_url", Mode::Async, {"force"}, {}},
      {"current_panel_url", Mode::Sync, {}, {}},
      {"net_interfaces", Mode::Sync, {}, {}},
      {"update_self_supported", Mode::Sync, {}, {}},
      {"update_download_page", Mode::Sync, {}, {}},
      {"config_load", Mode::Sync, {}, {"state"}},
      {"config_save_section", Mode::Sync, {"name", "value"}, {"state"}},
      {"config_seed_sections", Mode::Sync, {"sections"}, {"state"}},
      {"config_reset_section", Mode::Sync, {"name"}, {"state"}},
      {"config_reset_all", Mode::Sync, {}, {"state"}},
      {"config_bootstrap", Mode::Async, {}, {"state"}},
      {"config_sync", Mode::Async, {}, {"state"}},
      {"config_snapshot", Mode::Async, {}, {"state"}},
      {"config_get_yaml", Mode::Async, {}, {"state"}},
      {"config_get_raw_yaml", Mode::Async, {}, {"state"}},
      {"config_get_normalized_raw_yaml", Mode::Async, {}, {"state"}},
      {"config_set_interval", Mode::Async, {"interval"}, {"state"}},
      {"config_shutdown", Mode::Async, {}, {}},
      {"subscription_bootstrap", Mode::Async, {"freshLogin"}, {"state", "realtime"}},
      {"subscription_snapshot", Mode::Async, {}, {"state"}},
      {"subscription_refresh", Mode::Async, {}, {"state"}},
      {"subscription_shutdown", Mode::Async, {}, {}},
      {"subscription_precheck", Mode::Async, {}, {"state"}},
      {"subscription_set_kernel_running", Mode::Async, {"running"}, {"state"}},
      {"realtime_push_connected", Mode::Async, {}, {"state"}},
      {"custom_rules_load", Mode::Sync, {}, {"state"}},
      {"rules_apply", Mode::Sync, {"customRules", "subscriptionRules"}, {"state"}},
      {"sentry_enabled", Mode::Sync, {}, {}},
      {"telemetry_traffic_start", Mode::Sync, {}, {"t"}},
      {"telemetry_traffic_stop", Mode::Sync, {}, {"t"}},
      {"telemetry_logs_start", Mode::Sync, {"level"}, {"t"}},
      {"telemetry_logs_stop", Mode::Sync, {}, {"t"}},
      {"kernel_start", Mode::Async, {}, {"sup"}},
      {"kernel_stop", Mode::Async, {}, {"sup"}},
      {"kernel_status", Mode::Async, {}, {"sup"}},
      {"kernel_core_version_installed", Mode::Async, {}, {}},
      {"kernel_api_version", Mode::Async, {}, {"sup"}},
      {"kernel_api_configs", Mode::Async, {}, {"sup"}},
      {"kernel_api_set_mode", Mode::Async, {"mode"}, {"sup"}},
      {"resources_read_provider", Mode::Async, {"name", "query", "limit"}, {}},
      {"resources_read_default_rules", Mode::Async, {"query", "limit"}, {}},
      {"resources_inventory", Mode::Async, {}, {}},
      {"resources_update_providers", Mode::Async, {"name"}, {}},
      {"resources_update_geo", Mode::Async, {"name"}, {}},
      {"kernel_api_connections", Mode::Async, {}, {"sup"}},
      {"kernel_api_connection_close", Mode::Async, {"id"}, {"sup"}},
      {"kernel_api_connections_close_all", Mode::Async, {}, {"sup"}},
      {"kernel_api_proxies", Mode::Async, {}, {"sup"}},
      {"kernel_api_proxies_test_one", Mode::Async, {"name"}, {"sup", "settings"}},
      {"kernel_api_proxies_test_all", Mode::Async, {}, {"sup", "settings"}},
      {"kernel_api_proxies_flat", Mode::Async, {}, {"sup"}},
      {"kernel_api_proxies_select", Mode::Async, {"target"}, {"sup", "settings"}},
      {"stats_get_enabled", Mode::Sync, {}, {"mgr"}},
      {"stats_set_enabled", Mode::Sync, {"enabled"}, {"mgr"}},
      {"stats_set_poll_interval", Mode::Sync, {"secs"}, {"mgr"}},
      {"stats_set_flush_interval", Mode::Sync, {"secs"}, {"mgr"}},
      {"stats_set_top_n", Mode::Sync, {"n"}, {"mgr"}},
      {"stats_clear", Mode::Sync, {}, {"mgr"}},
      {"stats_query", Mode::Async, {"dim", "range"}, {"mgr"}},
      {"stats_storage_info", Mode::Async, {}, {"mgr"}},
      {"session_get", Mode::Async, {}, {"store"}},
      {"session_set", Mode::Async, {"session"}, {"store"}},
      {"session_clear", Mode::Async, {}, {"store"}},
      {"auth_refresh", Mode::Async, {"device", "force"}, {"store"}},
      {"google_oauth_authorize", Mode::Async, {"clientId"}, {}},
      {"apple_oauth_open", Mode::Sync, {"startUrl"}, {}},
      {"takeover_get_active", Mode::Sync, {}, {}},
      {"takeover_get_mode", Mode::Sync, {}, {}},
      {"takeover_get_session", Mode::Async, {}, {}},
      {"takeover_apply", Mode::Async, {"kind"}, {"sup", "settings"}},
      {"takeover_clear", Mode::Async, {"kind", "endSession"}, {}},
      {"takeover_shutdown", Mode::Async, {}, {"sup"}},
      {"takeover_switch", Mode::Async, {"from", "to"}, {"sup", "settings"}},
      {"sysproxy_apply", Mode::Async, {"target"}, {}},
      {"sysproxy_clear", Mode::Async, {}, {}},
      {"sysproxy_current", Mode::Async, {}, {}},
      {"tun_needs_elevation", Mode::Sync, {}, {}},
      {"should_resume_tun", Mode::Sync, {}, {}},
      {"restart_as_admin", Mode::Async, {}, {}},
      {"tun_grant_supported", Mode::Sync, {}, {}},
      {"tun_needs_grant", Mode::Sync, {}, {}},
      {"tun_grant", Mode::Async, {}, {}},
      {"admin_autostart_supported", Mode::Sync, {}, {}},
      {"admin_autostart_set", Mode::Sync, {"enabled"}, {"state"}},
      {"tray_set_status", Mode::Async, {"status"}, {}},
      {"set_menu_language", Mode::Sync, {"lang"}, {}},
      {"tray_set_autostart", Mode::Sync, {"checked"}, {}},
  };
  auto table = AppCommands();
  ASSERT_EQ(table.size(), std::size(want));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.mode, want[i].mode) << c.name;
    std::vector<std::string_view> args, state;
    for (auto a : c.args) {
      if (!a.empty()) args.push_back(a);
    }
    for (auto s : c.state) {
      if (!s.empty()) state.push_back(s);
    }
    EXPECT_EQ(args, want[i].args) << c.name;
    EXPECT_EQ(state, want[i].state) << c.name;
    EXPECT_EQ(AppDispatcher().Find(c.name), &c);
  }
}

TEST(CommandTable, NamesOutsideTheTableAreNotFound) {
  Harness h;
  for (const char* name : {"App_quit", "app_quit ", "APP_PATHS", "kernel_restart", "Resolve_panel_url", "Config_load",
                           "abcdefghij", "x"}) {
    auto a = h.Call(name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"Command " + std::string(name) + " not found\"");
  }
  EXPECT_TRUE(h.process->exit_codes.empty());
}

TEST(CommandTable, MissingSharedObjects) {
  Harness h;
  struct Case {
    const char* name;
    const char* args;
    const char* json;
  } cases[] = {
      {"app_quit", "{}", R"("state not managed for field `coord` on command `app_quit`")"},
      {"app_exit_guard_set", R"({"armed":true})", R"("state not managed for field `coord` on command `app_exit_guard_set`")"},
      {"launch_should_hide", "{}", R"("state not managed for field `settings` on command `launch_should_hide`")"},
  };
  for (const auto& c : cases) {
    auto a = h.Call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, c.json);
  }
  EXPECT_TRUE(h.process->exit_codes.empty()) << "app_quit must not ask for an exit without its state";
}

TEST(CommandTable, ExitGuardArgumentErrors) {
  Harness h;
  auto coord = std::make_shared<exit::ExitCoordinator>();
  h.app().state().Manage(coord);
  auto a = h.Call("app_exit_guard_set", R"({"armed":"true"})");
  EXPECT_EQ(a.json,
            R"("invalid args `armed` for command `app_exit_guard_set`: invalid type: string \"true\", expected a boolean")");
  EXPECT_FALSE(coord->armed);
  a = h.Call("app_exit_guard_set", "{}");
  EXPECT_EQ(a.json,
            R"("invalid args `armed` for command `app_exit_guard_set`: command app_exit_guard_set missing required key armed")");
  a = h.Call("app_exit_guard_set", R"({"armed":true})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(coord->armed);
}

TEST(CommandTable, LaunchShouldHide) {
  struct Case {
    bool silent;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {{true, {"tamrix", "--autostart"}, "true"},
               {true, {"tamrix"}, "false"},
               {false, {"tamrix", "--autostart"}, "false"},
               {true, {"tamrix", "--autostart=1"}, "false"}};
  for (const auto& c : cases) {
    headless::Options o;
    o.args = c.args;
    Harness h(o);
    auto settings = std::make_shared<config::SettingsState>();
    settings->doc.general.silent = c.silent;
    h.app().state().Manage(settings);
    EXPECT_EQ(h.Call("launch_should_hide", "{}").json, c.want);
  }
}

TEST(CommandTable, ReleaseInstanceLock) {
  Harness h;
  EXPECT_EQ(h.Call("release_instance_lock", "{}").json, "null");
  EXPECT_EQ(h.process->instance_lock_releases, 1);
}

TEST(AppPaths, SixDirectoriesInOrder) {
  Harness h;
  auto a = h.Call("app_paths", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  std::string data = h.DataHome() + "/org.tamrix.desktop";
  // Without an engine program, core_dir is the executable's directory.
  EXPECT_EQ(a.json, R"({"resource_dir":")" + h.ResourceDir() + R"(","app_data_dir":")" + data + R"(","core_dir":")" +
                        h.ResourceDir() + R"(","assets_dir":")" + data + R"(/assets","work_dir":")" + data +
                        R"(/work","log_dir":")" + h.StateHome() + R"(/org.tamrix.desktop/logs"})");
}

TEST(AppPaths, InitDirsCreatesPrivateDirectories) {
  Harness h;
  ASSERT_TRUE(paths::InitDirs(h.app()).ok());
  for (auto d : {paths::WorkDir(h.app()), paths::AssetsDir(h.app()), paths::LogDir(h.app()), paths::AppDataDir(h.app())}) {
    struct stat st {};
    ASSERT_EQ(stat(d->c_str(), &st), 0) << *d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << *d;
  }
  // A file in the way is an Io error of create_dir_all.
  std::ofstream(h.root() + "/blocker") << "x";
  auto r = paths::CreateDirAll(h.root() + "/blocker/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "create_dir_all failed at " + h.root() + "/blocker/sub: Not a directory (os error 20)");
}

TEST(OpenAppDir, OpensOnlyDirectoriesOfTheApplication) {
  Harness h;
  ASSERT_TRUE(paths::InitDirs(h.app()).ok());
  auto a = h.Call("open_app_dir", R"({"key":"work","extra":1})");
  EXPECT_EQ(a.json, "null");
  ASSERT_EQ(h.opener->opened.size(), 1u);
  EXPECT_EQ(h.opener->opened[0], h.DataHome() + "/org.tamrix.desktop/work");
  const char* expected_list = "expected one of `app_data`, `core`, `assets`, `work`, `logs`, `resource`";
  struct Case {
    const char* args;
    std::string json;
  } refused[] = {
      {R"({"key":"log_dir"})",
       std::string(R"("invalid args `key` for command `open_app_dir`: unknown variant `log_dir`, )") + expected_list + "\""},
      {R"({"key":"/etc"})",
       std::string(R"("invalid args `key` for command `open_app_dir`: unknown variant `/etc`, )") + expected_list + "\""},
      {R"({"key":"Work"})",
       std::string(R"("invalid args `key` for command `open_app_dir`: unknown variant `Work`, )") + expected_list + "\""},
      {R"({"Key":"work"})", R"("invalid args `key` for command `open_app_dir`: command open_app_dir missing required key key")"},
  };
  for (const auto& c : refused) {
    auto r = h.Call("open_app_dir", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.json);
  }
  EXPECT_EQ(h.opener->opened.size(), 1u) << "a refused key opens nothing";
  EXPECT_TRUE(h.logs->WithMessage("open_app_dir failed").empty());
}

TEST(OpenAppDir, OpenerFailureIsAnsweredAndLogged) {
  Harness h;  // nothing created: the log directory does not exist yet
  auto a = h.Call("open_app_dir", R"({"key":"logs"})");
  std::string dir = h.StateHome() + "/org.tamrix.desktop/logs";
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"failed to open " + dir + ": No such file or directory (os error 2)\"");
  auto recs = h.logs->WithMessage("open_app_dir failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("path"), dir);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the directory is not created";
}

TEST(UiLogError, EscapesControlCharactersBeforeLogging) {
  Harness h;
  EXPECT_EQ(h.Call("ui_log_error", R"({"scope":"boot","message":"x"})").json, "null");
  auto recs = h.logs->WithMessage("ui: x");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Error);
  EXPECT_EQ(recs[0].target, "veltrane_lib");
  EXPECT_EQ(*recs[0].FieldValue("scope"), "boot");

  h.logs->Clear();
  EXPECT_EQ(h.Call("ui_log_error", R"({"scope":"a\nb","message":"bad\r\nERROR veltrane_lib: forged\u001b[2J"})").json,
            "null");
  auto all = h.logs->Records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "ui: bad\\r\\nERROR veltrane_lib: forged\\u{1b}[2J");
  EXPECT_EQ(*all[0].FieldValue("scope"), "a\\nb");
  EXPECT_EQ(all[0].message.find('\n'), std::string::npos);

  h.logs->Clear();
  auto a = h.Call("ui_log_error", R"({"scope":"boot"})");
  EXPECT_EQ(a.json, R"("invalid args `message` for command `ui_log_error`: command ui_log_error missing required key message")");
  EXPECT_TRUE(h.logs->Records().empty());
}

TEST(MinimizeMainWindow, HidesAndDropsTheTaskbarButton) {
  Harness h;
  EXPECT_EQ(h.Call("minimize_main_window", "{}").json, "null");
  EXPECT_FALSE(h.windows->visible);
  EXPECT_TRUE(h.windows->skip_taskbar);
  auto a = h.Call("minimize_main_window", "{}", std::string(kAppOrigin), "");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("the calling web view has no window")");
  // Hiding failed: the taskbar button is left alone.
  h.windows->present = false;
  h.windows->skip_taskbar = false;
  a = h.Call("minimize_main_window", "{}");
  EXPECT_EQ(a.json, R"("window not found")");
  EXPECT_FALSE(h.windows->skip_taskbar);
}

TEST(DeviceMeta, ThreeTextsInOrder) {
  Harness h;
  auto a = h.Call("device_meta", "{}");
  ASSERT_TRUE(a.ok);
  auto v = Parse(a.json);
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it->key(), "hostname");
  EXPECT_FALSE(it->value().as_string().empty());
  ++it;
  EXPECT_EQ(it->key(), "os");
  EXPECT_EQ(std::string(it->value().as_string()).rfind("Linux ", 0), 0u);
  ++it;
  EXPECT_EQ(it->key(), "app_version");
  EXPECT_EQ(it->value().as_string(), "0.2.11");
}

TEST(NetInterfaces, ListsWithoutLoopback) {
  Harness h;
  auto a = h.Call("net_interfaces", "{}");
  ASSERT_TRUE(a.ok);
  auto v = Parse(a.json);
  ASSERT_TRUE(v.is_array());
  for (const auto& e : v.as_array()) {
    EXPECT_NE(e.at("name").as_string(), "lo");
    EXPECT_FALSE(e.at("addrs").as_array().empty());
  }
}

TEST(UpdaterCommands, Answers) {
  Harness h;
  EXPECT_EQ(h.Call("update_self_supported", "{}").json, "true");
  EXPECT_EQ(h.Call("update_download_page", "{}").json, R"("https://code.tamrix.org/tamrix/desktop/releases/latest")");
}

}  // namespace
}  // namespace tamrix::commands
