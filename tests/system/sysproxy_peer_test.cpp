// "takeover_apply" sysProxy against the real engine, with the desktop's
// proxy settings in dconf on this test's own session bus.
#include "app/config/settings.h"
#include "app/kernel/test_fixture.h"
#include "app/kernel_api/configs.h"
#include "app/process/child.h"
#include "app/sysproxy/sysproxy.h"
#include "app/takeover/takeover.h"
#include "core/testing/process.h"
#include "core/testing/sentinel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>

namespace tamrix {
namespace {

using namespace std::chrono_literals;

// Claimed below the kernel's range for outgoing connections, as every test's are.
uint16_t FreePort() { return veltrane::testing::FreePort(); }

class SystemProxy : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus: run under dbus-run-session";
    if (Capture({"gsettings", "writable", "org.gnome.system.proxy", "mode"}).second != "true") {
      GTEST_SKIP() << "no writable org.gnome.system.proxy (gsettings-desktop-schemas, dconf-gsettings-backend)";
    }
    EngineFixture::SetUp();
    unsetenv("VELTRANE_TAKEOVER");
    takeover::WriteActive({});
    port = FreePort();
    UseEngine(VELTRANE_ENGINE_BINARY);
    std::ofstream(work + "/subscribe.yaml") << "mode: rule\nlog-level: info\nmixed-port: " << port
                                            << "\nrules:\n  - MATCH,DIRECT\n";
    auto st = std::make_shared<config::SettingsState>();
    st->doc = config::DefaultSettings();
    h.app().state().Manage(st);
    ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(kernel::StateKind::Running, 60s)) << Status().Debug();
    // The engine answers on its socket before its listeners are up, and
    // /configs reports the ports of the listeners in force.
    ASSERT_TRUE(kernel::testing::WaitUntil([&] {
      auto c = Run(kernel_api::GetConfigs(kernel_api::ControlPipe::ForApp(h.app())));
      return c.ok() && c->mixed_port == port;
    }, 60s)) << "the engine never reported mixed-port " << port;
  }
  void TearDown() override {
    if (!sup) return;
    (void)Run(sysproxy::ClearSystemProxy(h.handle()));
    takeover::WriteActive({});
    EngineFixture::TearDown();
  }
  std::string Get(const char* schema, const char* key) { return Capture({"gsettings", "get", schema, key}).second; }
  // What GLib's proxy resolver answers for a URL, from the desktop's settings.
  std::string Resolve(const std::string& url) {
    std::string py = "import gi\ngi.require_version('Gio','2.0')\nfrom gi.repository import Gio\n"
                     "print(','.join(Gio.ProxyResolver.get_default().lookup('" + url + "', None)))\n";
    // GLib offers its GNOME resolver only to a GNOME session.
    return Capture({"env", "XDG_CURRENT_DESKTOP=GNOME", "GIO_USE_PROXY_RESOLVER=gnome", "/usr/bin/python3", "-c", py})
        .second;
  }
  // Output and exit code of argv, standard error after standard output.
  std::pair<int, std::string> Capture(const std::vector<std::string>& argv) {
    process::Command cmd;
    cmd.argv = argv;
    auto r = Run(process::RunOutput(std::move(cmd), 20s));
    if (!r) return {-1, r.error().message()};
    std::string out = r->out + r->err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {r->status.code.value_or(-1), out};
  }
  uint16_t port = 0;
};

TEST_F(SystemProxy, ApplyPointsTheDesktopAtTheEngineAndClearGivesNone) {
  auto first = h.Call("takeover_apply", R"({"kind":"sysProxy"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), std::to_string(port));
  EXPECT_EQ(Get("org.gnome.system.proxy.https", "port"), std::to_string(port));
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), "''");

  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Resolve("http://example.invalid/"), proxy);
  for (const char* direct : {"http://192.168.1.5/", "http://localhost/", "http://printer.local/"}) {
    EXPECT_EQ(Resolve(direct), "direct://") << direct;
  }

  // Through the engine to an origin on loopback.
  std::string root = h.root() + "/origin";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/hello.txt") << "hello through the engine";
  uint16_t origin = FreePort();
  process::Command srv;
  srv.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
              std::to_string(origin)};
  auto server = process::Child::Spawn(h.app().runtime().Executor(), srv);
  ASSERT_TRUE(server.ok());
  ::veltrane::testing::WatchedProcess serverWatch(server->Pid());
  std::string body;
  kernel::testing::WaitUntil([&] {
    auto [code, out] = Capture({"curl", "-sS", "--max-time", "5", "-x", proxy,
                                "http://127.0.0.1:" + std::to_string(origin) + "/hello.txt"});
    body = out;
    return code == 0;
  });
  EXPECT_EQ(body, "hello through the engine");

  // A re-apply keeps the start; the clear switches the desktop back.
  EXPECT_EQ(h.Call("takeover_apply", R"({"kind":"sysProxy"})").json, first.json);
  EXPECT_EQ(h.Call("takeover_clear", R"({"kind":"sysProxy","endSession":true})").json, "null");
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
  auto current = h.Call("sysproxy_current");
  EXPECT_NE(current.json.find(R"("manual":{"enabled":false)"), std::string::npos) << current.json;
}

TEST_F(SystemProxy, UnderKdeKioslavercAgrees) {
  if (Capture({"kreadconfig5", "--help"}).first != 0) GTEST_SKIP() << "kreadconfig5 is missing (libkf5config-bin)";
  std::string cfg = h.root() + "/config";
  std::filesystem::create_directories(cfg);
  setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  auto a = h.Call("takeover_apply", R"({"kind":"sysProxy"})");
  auto read = [&](const char* key) {
    return Capture({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}).second;
  };
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(read("ProxyType"), "1");
  EXPECT_EQ(read("httpProxy"), "http://127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(read("NoProxyFor").find("<local>"), std::string::npos);
  EXPECT_EQ(h.Call("takeover_clear", R"({"kind":"sysProxy","endSession":true})").json, "null");
  EXPECT_EQ(read("ProxyType"), "0");
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tamrix
