#include "app/setup/setup.h"

#include "app/resources/cache.h"

#include "app/config/propagate.h"
#include "app/config/settings.h"
#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"
#include "app/kernel/supervisor.h"
#include "app/reload/reload.h"
#include "app/session_store/store.h"
#include "app/stats/manager.h"
#include "app/telemetry/telemetry.h"
#include "app/logging/files.h"
#include "app/shell/xdg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrix::setup {
namespace {

namespace fs = std::filesystem;

class FakeTray : public TrayShell {
 public:
  Expected<void, std::string> Build(TraySpec spec) override {
    built.push_back(std::move(spec));
    if (fail) return Fail(std::string("tray: no notification area"));
    return {};
  }
  Expected<void, std::string> SetLabel(const std::string&, const std::string&) override { return {}; }
  Expected<void, std::string> SetChecked(const std::string&, bool) override { return {}; }
  Expected<void, std::string> SetTooltip(const std::string&) override { return {}; }
  Expected<void, std::string> SetIcon(const std::string&, const std::string&) override { return {}; }
  bool fail = false;
  std::vector<TraySpec> built;
};

// An application over temporary folders, with the tray the test chooses.
struct Fixture {
  explicit Fixture(std::map<std::string, std::string> env_over = {}) {
    char t[] = "/tmp/tamrix-setup-XXXXXX";
    root = mkdtemp(t);
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/tamrix") << "";
    env = {{"HOME", root + "/home"}, {"XDG_DATA_HOME", root + "/data"}, {"XDG_STATE_HOME", root + "/state"}};
    for (auto& [k, v] : env_over) env[k] = v;
  }
  ~Fixture() {
    log::SetSink(nullptr);
    unsetenv("TAMRIX_LOG");
    log::SetFilter("info");
    if (app) app->runtime().Shutdown();
    app.reset();
    fs::remove_all(root);
  }
  Expected<void, std::string> Run() {
    ShellServices s;
    s.events = std::make_shared<headless::RecordingSink>();
    s.opener = std::make_shared<headless::RecordingOpener>();
    s.process = std::make_shared<headless::RecordingProcess>();
    s.windows = windows;
    s.origins = std::make_shared<ExactOriginPolicy>();
    s.tray = tray;
    s.paths = std::make_shared<XdgPathService>(MapEnv(env), root + "/bin/tamrix");
    app = std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1),
                                std::vector<std::string>{"tamrix"});
    // The logger reads its filter from the environment when it is installed.
    setenv("TAMRIX_LOG", "trace", 1);
    log::SetSink(logs);
    Options o;
    // No process of the machine is a candidate.
    o.reap.proc_root = root + "/proc";
    fs::create_directories(o.reap.proc_root);
    return SetupApp(app, o);
  }
  std::string AppData() const { return root + "/data/org.tamrix.desktop"; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : logs->Records()) out.push_back(r.message);
    return out;
  }

  std::string root;
  std::map<std::string, std::string> env;
  std::shared_ptr<headless::FakeWindows> windows = std::make_shared<headless::FakeWindows>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  AppHandle app;
};

TEST(Setup, PreparesEverythingInOrder) {
  Fixture f;
  fs::create_directories(f.AppData());
  std::ofstream(f.AppData() + "/settings.json") << R"({"general":{"silent":true}})";
  ASSERT_TRUE(f.Run().ok());
  for (auto d : {"/data/org.tamrix.desktop", "/data/org.tamrix.desktop/assets", "/data/org.tamrix.desktop/work",
                 "/state/org.tamrix.desktop/logs"}) {
    EXPECT_TRUE(fs::is_directory(f.root + d)) << d;
  }
  // The run's two log files exist.
  size_t logs = 0;
  for (const auto& e : fs::directory_iterator(f.root + "/state/org.tamrix.desktop/logs")) logs += e.path().extension() == ".log";
  EXPECT_EQ(logs, 2u);
  auto start = f.logs->WithMessage("veltrane starting");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(*start[0].FieldValue("version"), "0.2.11");
  EXPECT_EQ(f.logs->WithMessage("ensured directory").size(), 4u);
  // Shared objects.
  auto settings = f.app->state().Get<config::SettingsState>();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->doc.general.silent);
  EXPECT_TRUE(f.app->state().Get<exit::ExitCoordinator>());
  EXPECT_TRUE(f.app->state().Get<log::LogWriterGuards>());
  auto cache = f.app->state().Get<resources::ProviderCache>();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->Lookup("any", 0), nullptr) << "registered empty";
  // Window title, then the tray with the display name in its tooltip.
  EXPECT_EQ(f.windows->title, "TAMRIX");
  ASSERT_EQ(f.tray->built.size(), 1u);
  EXPECT_EQ(f.tray->built[0].tooltip, "TAMRIX \u00b7 未连接");
  EXPECT_EQ(f.tray->built[0].id, "main");
  ASSERT_FALSE(f.tray->built[0].menu.empty());
  EXPECT_FALSE(f.tray->built[0].menu[0].enabled);
  // Order: start line before the directories, settings before nothing else aborting.
  auto m = f.Messages();
  auto at = [&](std::string_view s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  EXPECT_LT(at("veltrane starting"), at("ensured directory"));
}

TEST(Setup, AnExitCoordinatorRegisteredEarlierKeepsItsFlags) {
  Fixture f;
  ASSERT_TRUE(f.Run().ok());
  auto coord = f.app->state().Get<exit::ExitCoordinator>();
  coord->armed = true;
  auto sup = f.app->state().Get<kernel::Supervisor>();
  ManageSupervisor(f.app);
  EXPECT_EQ(f.app->state().Get<exit::ExitCoordinator>(), coord);
  EXPECT_TRUE(coord->armed);
  // The first registration of every object stays.
  EXPECT_EQ(f.app->state().Get<kernel::Supervisor>(), sup);
}

TEST(Setup, RegistersTheEngineSupervisionObjects) {
  Fixture f;
  ASSERT_TRUE(f.Run().ok());
  EXPECT_TRUE(f.app->state().Get<kernel::Supervisor>());
  EXPECT_TRUE(f.app->state().Get<telemetry::TelemetryState>());
  EXPECT_TRUE(f.app->state().Get<config::ReloadQueue>());
}

TEST(Setup, StatisticsStartOnlyFromAnExistingSwitchedOnStore) {
  Fixture first;
  ASSERT_TRUE(first.Run().ok());
  auto mgr = first.app->state().Get<stats::StatsManager>();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->path(), first.AppData() + "/stats.db");
  EXPECT_FALSE(fs::exists(mgr->path()));  // a first run creates no file
  EXPECT_FALSE(mgr->PollerRunning());
  ASSERT_TRUE(stats::StatsSetEnabled(*mgr, true).ok());
  mgr->StopPollerAndWait(std::chrono::seconds(2));

  // The next run of the application over the same folders.
  mgr.reset();
  first.app->runtime().Shutdown();
  first.app.reset();
  ASSERT_TRUE(first.Run().ok());
  auto again = first.app->state().Get<stats::StatsManager>();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->PollerRunning());
  again->StopPoller();
}

TEST(Setup, BuildsTheSessionStoreWithoutTouchingTheKeyring) {
  Fixture f;
  ASSERT_TRUE(f.Run().ok());
  auto store = f.app->state().Get<session_store::SessionStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->marker_path(), f.AppData() + "/session.bind");
  EXPECT_TRUE(f.app->state().Get<reload::PanelOrigin>());
}

TEST(Setup, ALogDirectoryThatCannotBeCreatedStopsBeforeAnyLogFile) {
  Fixture f;
  std::ofstream(f.root + "/state-file") << "";
  f.env["XDG_STATE_HOME"] = f.root + "/state-file";
  testing::internal::CaptureStderr();
  auto r = f.Run();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_NE(err.find("veltrane: failed to create log dir " + f.root + "/state-file/org.tamrix.desktop/logs: "
                     "Not a directory (os error 20)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(SetupFailureText(r.error()), "Failed to setup app: Not a directory (os error 20)");
  EXPECT_FALSE(f.app->state().Get<config::SettingsState>());
  EXPECT_TRUE(f.tray->built.empty());
}

TEST(Setup, AnUnresolvableLogDirectoryIsReportedOnStandardError) {
  Fixture f;
  f.env.erase("HOME");
  f.env.erase("XDG_STATE_HOME");
  testing::internal::CaptureStderr();
  auto r = f.Run();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err, "veltrane: failed to resolve log dir: could not determine the home directory\n");
}

TEST(Setup, AnApplicationDirectoryThatCannotBeCreatedAborts) {
  Fixture f;
  std::ofstream(f.root + "/data-file") << "";
  f.env["XDG_DATA_HOME"] = f.root + "/data-file";
  auto r = f.Run();
  ASSERT_FALSE(r.ok());
  std::string dir = f.root + "/data-file/org.tamrix.desktop";
  EXPECT_EQ(r.error(), "create_dir_all failed at " + dir + ": Not a directory (os error 20)");
  auto recs = f.logs->WithMessage("init_dirs failed; aborting startup");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("error"), r.error());
  EXPECT_FALSE(f.app->state().Get<config::SettingsState>());
}

TEST(Setup, ATrayThatCannotBeBuiltAbortsAfterEverythingElse) {
  Fixture f;
  f.tray->fail = true;
  auto r = f.Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tray: no notification area");
  EXPECT_TRUE(f.app->state().Get<exit::ExitCoordinator>());
  EXPECT_TRUE(f.app->state().Get<config::SettingsState>());
}

TEST(Setup, ShippedGeodataIsCopiedOnlyWhenMissing) {
  Fixture f;
  std::string src = f.root + "/bin/resources/files", work = f.AppData() + "/work";
  fs::create_directories(src);
  fs::create_directories(work);
  std::ofstream(src + "/geoip.orbisdb") << "new geoip";
  std::ofstream(src + "/ASN.mmdb") << "new asn";
  // Already present: never overwritten, even by a newer copy.
  std::ofstream(work + "/ASN.mmdb") << "old asn";
  ASSERT_TRUE(f.Run().ok());
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(work + "/geoip.orbisdb"), "new geoip");
  EXPECT_EQ(read(work + "/ASN.mmdb"), "old asn");
  EXPECT_FALSE(fs::exists(work + "/geosite.dat"));
  EXPECT_FALSE(fs::exists(work + "/geoip.orbisdb.part"));
  auto copied = f.logs->WithMessage("copied bundled file");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].target, "resources");
  EXPECT_EQ(*copied[0].FieldValue("bytes"), "9");
  EXPECT_EQ(f.logs->WithMessage("already present, skipping").size(), 1u);
  size_t missing = 0;
  for (const auto& r : f.logs->Records()) missing += r.message.rfind("bundled source missing; ", 0) == 0;
  EXPECT_EQ(missing, 1u);
}

}  // namespace
}  // namespace tamrix::setup
