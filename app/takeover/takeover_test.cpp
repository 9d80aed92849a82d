// The takeover against the fake engine, with a recording proxy store and
// DNS hooks in place of the desktop's.
#include "app/takeover/takeover.h"

#include "app/config/settings.h"
#include "app/config/store.h"
#include "app/kernel/test_fixture.h"
#include "app/sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tamrix::takeover {
namespace {

using namespace std::chrono_literals;
using kernel::StateKind;
using sysproxy::ProxySetting;

// The desktop's proxy settings as a list of what was written.
class RecordingStore : public sysproxy::ProxyStore {
 public:
  asio::awaitable<AppResult<void>> Write(ProxySetting s) override {
    std::lock_guard lk(mu);
    if (fail) co_return Fail(AppError::Sysproxy("system call failed"));
    writes.push_back(s.mode == ProxySetting::Mode::Manual ? s.host + ":" + std::to_string(s.port) : "none");
    current = std::move(s);
    co_return AppResult<void>();
  }
  asio::awaitable<AppResult<ProxySetting>> Read() override {
    std::lock_guard lk(mu);
    co_return current;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  std::mutex mu;
  bool fail = false;
  ProxySetting current;
  std::vector<std::string> writes;
};

class RecordingHooks : public sysproxy::DnsHooks {
 public:
  asio::awaitable<std::optional<std::string>> Capture(AppHandle) override { co_return std::nullopt; }
  asio::awaitable<void> Set(AppHandle, std::string dns) override {
    std::lock_guard lk(mu);
    calls.push_back("set " + dns);
    co_return;
  }
  asio::awaitable<void> Reset(AppHandle) override {
    std::lock_guard lk(mu);
    calls.push_back("reset");
    co_return;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

constexpr auto kConfigs = R"({"configs":{"mode":"rule","port":7891,"socks-port":7892,"mixed-port":7890,"tun":{"enable":false,"device":"vt0"}}})";

class Takeover : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    unsetenv("VELTRANE_TAKEOVER");
    WriteActive({});
    auto st = std::make_shared<config::SettingsState>();
    st->doc = config::DefaultSettings();
    h.app().state().Manage(st);
    settings = st;
    h.app().state().Manage<sysproxy::ProxyStore>(store);
    h.app().state().Manage<sysproxy::DnsHooks>(hooks);
  }
  void TearDown() override {
    unsetenv("VELTRANE_TAKEOVER");
    EngineFixture::TearDown();
    WriteActive({});
  }
  void StartEngine(const std::string& plan = std::string("[") + kConfigs + "]") {
    Plan(plan);
    ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(StateKind::Running, 60s));
  }
  // The bodies of the PATCH requests the engine received.
  std::vector<std::string> Patches() const {
    std::vector<std::string> out;
    for (const auto& r : Records("fake-requests.jsonl")) {
      if (r.at("method") == "PATCH") out.emplace_back(r.at("body").as_string());
    }
    return out;
  }
  std::string Answer(std::string_view name, std::string_view args) {
    auto a = h.Call(name, args);
    return a.json;
  }
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<config::SettingsState> settings;
};

constexpr auto kOn = R"({"tun":{"enable":true}})";
constexpr auto kOff = R"({"tun":{"enable":false}})";

TEST_F(Takeover, PortRulesOfTheEngineListeners) {
  struct Case {
    const char* configs;
    const char* answer;  // a session, or the error
    std::vector<std::string> writes;
  } cases[] = {
      {R"({"mode":"rule","mixed-port":0,"port":7890,"socks-port":1080})", nullptr, {"127.0.0.1:7890"}},
      {R"({"mode":"rule","mixed-port":7893,"port":7890})", nullptr, {"127.0.0.1:7893"}},
      {R"({"mode":"rule","mixed-port":0,"port":0,"socks-port":1080})",
       R"("kernel: kernel has no proxy listener enabled (mixed-port=0, port=0); check the subscription YAML")", {}},
      {R"({"mode":"rule","mixed-port":70000})", R"("kernel: kernel listener port 70000 out of u16 range")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configs);
    WriteActive({});
    store->writes.clear();
    sysproxy::RemoveRestoreRecord(h.app());
    StartEngine(std::string(R"([{"configs":)") + c.configs + "}]");
    auto a = h.Call("takeover_apply", R"({"kind":"sysProxy"})");
    if (c.answer) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, c.answer);
      EXPECT_EQ(ActiveKind(), TakeoverKind::None);
      EXPECT_FALSE(sysproxy::ReadRestoreRecord(h.app()));
    } else {
      EXPECT_TRUE(a.ok) << a.json;
      EXPECT_EQ(ActiveKind(), TakeoverKind::SysProxy);
    }
    EXPECT_EQ(store->Writes(), c.writes);
    Run(kernel::SupervisorStop(*sup));
  }
}

TEST_F(Takeover, ApplyKeepsTheStartAndRecordsTheWayBack) {
  StartEngine();
  EXPECT_EQ(Answer("takeover_get_session", "{}"), R"({"takeover":"none","connectedSinceMs":null})");
  auto first = h.Call("takeover_apply", R"({"kind":"sysProxy"})");
  ASSERT_TRUE(first.ok) << first.json;
  auto since = (*json::Read(first.json)).at("connectedSinceMs");
  EXPECT_TRUE(since.is_int64() || since.is_uint64());
  EXPECT_EQ(sysproxy::ReadRestoreRecord(h.app()), 7890);
  struct stat st {};
  ASSERT_EQ(::stat(sysproxy::RestoreRecordPath(h.app())->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Answer("takeover_apply", R"({"kind":"sysProxy"})"), first.json);
  EXPECT_EQ(store->current.ignore_hosts.front(), "127.0.0.1");
  EXPECT_EQ(std::count(store->current.ignore_hosts.begin(), store->current.ignore_hosts.end(), "<local>"), 0);
  EXPECT_EQ(Answer("takeover_get_active", "{}"), R"("sysProxy")");

  // A successful clear forgets the record.
  EXPECT_EQ(Answer("takeover_clear", R"({"kind":"sysProxy","endSession":true})"), "null");
  EXPECT_FALSE(sysproxy::ReadRestoreRecord(h.app()));
  EXPECT_EQ(Answer("takeover_get_session", "{}"), R"({"takeover":"none","connectedSinceMs":null})");
  EXPECT_EQ(store->Writes(), (std::vector<std::string>{"127.0.0.1:7890", "127.0.0.1:7890", "none"}));
}

TEST_F(Takeover, BypassListAddsTrimmedNewTextsOnly) {
  settings->doc.sysproxy = *json::Read(R"({"bypass":[" 192.168.0.0/16 ","",42,"*.corp.example","*.corp.example"]})");
  auto list = TakeoverBypassList(h.app());
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[7], "<local>");
  EXPECT_EQ(list[8], "*.corp.example");
  settings->doc.sysproxy = *json::Read(R"({"bypass":"*.corp.example"})");
  EXPECT_EQ(TakeoverBypassList(h.app()).size(), 8u);
}

TEST_F(Takeover, TunApplyAndClearInOrder) {
  StartEngine();
  auto a = h.Call("takeover_apply", R"({"kind":"tun"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(Patches(), (std::vector<std::string>{kOn}));
  EXPECT_EQ(store->Writes(), (std::vector<std::string>{"none"}));
  EXPECT_EQ(hooks->Calls(), (std::vector<std::string>{"set 1.1.1.1"}));
  EXPECT_FALSE(settings->doc.dns_origin);

  EXPECT_EQ(Answer("takeover_clear", R"({"kind":"tun","endSession":false})"), "null");
  EXPECT_EQ(Patches(), (std::vector<std::string>{kOn, kOff}));
  EXPECT_EQ(store->Writes(), (std::vector<std::string>{"none", "none"}));
  EXPECT_EQ(hooks->Calls(), (std::vector<std::string>{"set 1.1.1.1", "reset"}));
  // A clear that does not end the session keeps the time beside "none".
  auto s = *json::Read(Answer("takeover_get_session", "{}"));
  EXPECT_EQ(s.at("takeover"), "none");
  EXPECT_FALSE(s.at("connectedSinceMs").is_null());
}

constexpr std::string_view kNotATun = "interface lo exists and is not a TUN device: choose another device name";

// An engine that answers the PATCH but cannot start the TUN: the takeover
// fails with the engine's reason, no resolver is pinned and no TUN recorded.
TEST_F(Takeover, ATunTheEngineCannotStartFailsTheTakeover) {
  const std::string said = fmt::format("kernel: TUN mode could not start: {}", kNotATun);
  const std::string silent = "kernel: TUN mode could not start: the engine left TUN off; see the engine log for why";
  struct Case {
    const char* name;
    std::string_view tun_error;
    TakeoverKind from;
    std::string error;
  } cases[] = {
      {"apply, the engine says why", kNotATun, TakeoverKind::None, said},
      {"apply, the engine says nothing", "", TakeoverKind::None, silent},
      {"switch from the system proxy", kNotATun, TakeoverKind::SysProxy, said},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work + "/fake-requests.jsonl");
    h.logs->Clear();
    hooks->calls.clear();
    std::string step = kConfigs;
    step.insert(1, fmt::format(R"("tun_error":"{}",)", c.tun_error));
    StartEngine("[" + step + "]");
    WriteActive({c.from == TakeoverKind::None ? std::nullopt : std::optional<uint64_t>(1000), c.from});
    auto a = c.from == TakeoverKind::None ? h.Call("takeover_apply", R"({"kind":"tun"})")
                                          : h.Call("takeover_switch", R"({"from":"sysProxy","to":"tun"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json::Quote(c.error));
    EXPECT_EQ(ActiveKind(), TakeoverKind::None);
    EXPECT_EQ(Answer("takeover_get_active", "{}"), R"("none")");
    EXPECT_TRUE(hooks->Calls().empty());
    EXPECT_TRUE(Logged("takeover: TUN enabled (kernel opened utun device)").empty());
    auto failed = Logged("takeover: TUN enable FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(*failed[0].FieldValue("error"), c.error);
    // A switch scrubs the target it could not reach.
    const std::vector<std::string> patches =
        c.from == TakeoverKind::None ? std::vector<std::string>{kOn} : std::vector<std::string>{kOn, kOff};
    EXPECT_EQ(Patches(), patches);
    Run(kernel::SupervisorStop(*sup));
  }
}

TEST_F(Takeover, ClearTable) {
  struct Case {
    const char* name;
    TakeoverKind kind;
    bool end_session, engine, store_fails;
    bool ok;
    TakeoverKind after;
    bool time_kept;
  } cases[] = {
      {"none, end", TakeoverKind::None, true, false, false, true, TakeoverKind::None, false},
      {"tun, engine gone, end", TakeoverKind::Tun, true, false, false, false, TakeoverKind::Tun, true},
      {"tun, engine gone, keep", TakeoverKind::Tun, false, false, false, false, TakeoverKind::None, true},
      {"sysProxy, clear fails, keep", TakeoverKind::SysProxy, false, false, true, false, TakeoverKind::None, true},
      {"sysProxy, clear fails, end", TakeoverKind::SysProxy, true, false, true, false, TakeoverKind::SysProxy, true},
      {"sysProxy while tun is active", TakeoverKind::SysProxy, true, true, false, true, TakeoverKind::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.logs->Clear();
    store->fail = c.store_fails;
    if (c.engine) StartEngine();
    WriteActive({1000, c.kind == TakeoverKind::None ? TakeoverKind::Tun : c.kind});
    hooks->calls.clear();
    auto r = Run(ClearTakeover(h.handle(), c.end_session, c.kind));
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(ActiveKind(), c.after);
    EXPECT_EQ(ReadActive().connected_since_ms.has_value(), c.time_kept);
    if (c.kind == TakeoverKind::Tun) {
      EXPECT_EQ(Logged("takeover: TUN disable PATCH failed (continuing)").size(), 1u);
      EXPECT_EQ(Logged("takeover: leaving system DNS pinned \u2014 TUN disable not confirmed").size(), 1u);
      EXPECT_TRUE(hooks->Calls().empty());
      EXPECT_EQ(store->Writes().back(), "none");
    }
    if (c.engine) {
      // Only the system proxy: the engine's TUN is not touched.
      EXPECT_TRUE(Patches().empty());
      Run(kernel::SupervisorStop(*sup));
    }
    store->fail = false;
  }
}

TEST_F(Takeover, DryRunTouchesNothingButRecordsTheKind) {
  StartEngine();
  for (const char* v : {" DRY ", "DryRun"}) {
    setenv("VELTRANE_TAKEOVER", v, 1);
    EXPECT_EQ(Answer("takeover_get_mode", "{}"), R"("dry-run")");
    auto a = h.Call("takeover_apply", R"({"kind":"tun"})");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(Answer("takeover_switch", R"({"from":"tun","to":"sysProxy"})"), "null");
    EXPECT_EQ(ActiveKind(), TakeoverKind::SysProxy);
    EXPECT_EQ(Answer("takeover_clear", R"({"kind":"sysProxy","endSession":true})"), "null");
  }
  EXPECT_EQ(*Logged("takeover[dry-run]: clear is a no-op")[0].FieldValue("kind"), "SysProxy");
  EXPECT_TRUE(Patches().empty());
  EXPECT_TRUE(store->Writes().empty());
  EXPECT_TRUE(hooks->Calls().empty());
  for (const char* v : {"dry_run", "yes"}) {
    setenv("VELTRANE_TAKEOVER", v, 1);
    EXPECT_EQ(Answer("takeover_get_mode", "{}"), R"("real")");
  }
  // The engine check runs in dry-run mode too; shutdown stops the engine.
  setenv("VELTRANE_TAKEOVER", "dry", 1);
  EXPECT_EQ(Answer("takeover_shutdown", "{}"), "null");
  EXPECT_EQ(Status().state.kind, StateKind::Stopped);
  EXPECT_EQ(Answer("takeover_apply", R"({"kind":"tun"})"),
            R"("kernel: cannot apply takeover: kernel state is Stopped")");
  EXPECT_EQ(Answer("takeover_apply", R"({"kind":"none"})"), R"({"takeover":"none","connectedSinceMs":null})");
  EXPECT_TRUE(store->Writes().empty());
}

TEST_F(Takeover, SwitchEndings) {
  struct Case {
    const char* name;
    TakeoverKind from, to;
    bool engine;
    std::vector<std::string> patches, writes, dns;
    const char* answer;
    TakeoverKind after;
  } cases[] = {
      {"sysProxy to tun", TakeoverKind::SysProxy, TakeoverKind::Tun, true, {kOn}, {"none", "none"}, {"set 1.1.1.1"},
       "null", TakeoverKind::Tun},
      {"tun to sysProxy", TakeoverKind::Tun, TakeoverKind::SysProxy, true, {kOff}, {"none", "127.0.0.1:7890"},
       {"reset"}, "null", TakeoverKind::SysProxy},
      {"tun to tun", TakeoverKind::Tun, TakeoverKind::Tun, true, {kOff, kOn}, {"none", "none"}, {}, "null",
       TakeoverKind::Tun},
      {"none to tun", TakeoverKind::None, TakeoverKind::Tun, true, {kOn}, {"none"}, {"set 1.1.1.1"}, "null",
       TakeoverKind::Tun},
      // The target fails: dropped, with the scrub's failed TUN disable logged.
      {"sysProxy to tun, engine stopped", TakeoverKind::SysProxy, TakeoverKind::Tun, false, {}, {"none", "none"}, {},
       R"("kernel: cannot apply takeover: kernel state is Stopped")", TakeoverKind::None},
      // The TUN disable fails: untouched, proxy cleared anyway, nothing applied.
      {"tun to sysProxy, engine gone", TakeoverKind::Tun, TakeoverKind::SysProxy, false, {}, {"none"}, {}, nullptr,
       TakeoverKind::Tun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work + "/fake-requests.jsonl");
    store->writes.clear();
    hooks->calls.clear();
    h.logs->Clear();
    if (c.engine) StartEngine();
    WriteActive({1000, c.from});
    auto a = h.Call("takeover_switch", fmt::format(R"({{"from":"{}","to":"{}"}})", KindJson(c.from), KindJson(c.to)));
    if (c.answer) {
      EXPECT_EQ(a.json, c.answer);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.json.find("\"kernel: connect "), std::string::npos) << a.json;
    }
    EXPECT_EQ(Patches(), c.patches);
    EXPECT_EQ(store->Writes(), c.writes);
    EXPECT_EQ(hooks->Calls(), c.dns);
    EXPECT_EQ(ActiveKind(), c.after);
    // A switch from none starts a new time; every other keeps the first.
    if (c.from == TakeoverKind::None) {
      EXPECT_GT(ReadActive().connected_since_ms, 1000u);
    } else {
      EXPECT_EQ(ReadActive().connected_since_ms, 1000u);
    }
    if (!c.engine && c.from == TakeoverKind::SysProxy) {
      EXPECT_EQ(Logged("takeover: TUN disable PATCH failed (continuing)").size(), 1u);
    }
    if (!c.engine && c.from == TakeoverKind::Tun) {
      EXPECT_EQ(Logged("takeover[switch]: TUN disable PATCH failed").size(), 1u);
    }
    if (c.engine) Run(kernel::SupervisorStop(*sup));
  }
  // A revert that fails after TUN went off drops the takeover.
  StartEngine();
  WriteActive({1000, TakeoverKind::Tun});
  store->fail = true;
  EXPECT_EQ(Answer("takeover_switch", R"({"from":"tun","to":"sysProxy"})"), R"("system proxy: system call failed")");
  EXPECT_EQ(ActiveKind(), TakeoverKind::None);
  EXPECT_EQ(ReadActive().connected_since_ms, 1000u);
}

TEST_F(Takeover, ShutdownStopsTheEngineAndForgetsTheDnsRecord) {
  StartEngine();
  ASSERT_TRUE(h.Call("takeover_apply", R"({"kind":"sysProxy"})").ok);
  settings->doc.dns_origin = "left by a prior run";
  EXPECT_EQ(Answer("takeover_shutdown", "{}"), "null");
  EXPECT_EQ(Status().state.kind, StateKind::Stopped);
  EXPECT_EQ(ReadActive(), ActiveTakeover{});
  EXPECT_FALSE(settings->doc.dns_origin);
  EXPECT_EQ(Logged("takeover: kernel stopped with a TUN DNS override active; restoring system DNS").size(), 1u);
  EXPECT_EQ(store->Writes().back(), "none");
  EXPECT_TRUE(Patches().empty());
}

// Counts the tray's idle syncs and the kind each one saw.
class TraySyncs : public TrayStatusSync {
 public:
  asio::awaitable<AppResult<void>> UpdateTrayStatus(AppHandle) override {
    std::lock_guard lk(mu);
    seen.push_back(ActiveKind());
    co_return AppResult<void>();
  }
  std::vector<TakeoverKind> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<TakeoverKind> seen;
};

TEST_F(Takeover, AFailedEngineClearsTheProxyAndARespawnDoesNot) {
  auto tray = std::make_shared<TraySyncs>();
  h.app().state().Manage<TrayStatusSync>(tray);
  h.app().runtime().Spawn(KernelDeathWatcher(h.handle(), sup), "watcher");
  // One exit that a relaunch repairs: nothing happens.
  std::string first = kConfigs;
  first.insert(1, R"("exit_after_ms":1500,)");
  StartEngine("[" + first + "," + kConfigs + "]");
  ASSERT_TRUE(h.Call("takeover_apply", R"({"kind":"sysProxy"})").ok);
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return Records("fake-runs.jsonl").size() >= 2; }, 60s));
  ASSERT_TRUE(WaitState(StateKind::Running, 60s));
  EXPECT_EQ(ActiveKind(), TakeoverKind::SysProxy);
  EXPECT_EQ(store->Writes(), (std::vector<std::string>{"127.0.0.1:7890"}));
  EXPECT_TRUE(tray->Seen().empty());

  // An engine that cannot come back: the supervisor ends in failed.
  Run(kernel::SupervisorStop(*sup));
  std::filesystem::remove(work + "/fake-runs.jsonl");
  Plan(R"([{"exit":3}])");
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Failed, 60s));
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return ActiveKind() == TakeoverKind::None; }));
  EXPECT_EQ(Logged("takeover: kernel died with a SysProxy takeover active; clearing system proxy").size(), 1u);
  EXPECT_EQ(store->Writes().back(), "none");
  EXPECT_TRUE(ReadActive().connected_since_ms);
  // The tray is brought to idle once the kind is none.
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return !tray->Seen().empty(); }));
  EXPECT_EQ(tray->Seen(), std::vector<TakeoverKind>{TakeoverKind::None});
}

// A relaunched engine that cannot start the TUN of the active takeover:
// the takeover ends, the pinned resolver is given back and the web UI is told.
TEST_F(Takeover, ARespawnedEngineThatCannotStartTheTunEndsTheTakeover) {
  h.app().state().Manage<kernel::TakeoverLink>(std::make_shared<Link>());
  auto tray = std::make_shared<TraySyncs>();
  h.app().state().Manage<TrayStatusSync>(tray);
  std::string first = kConfigs, second = kConfigs;
  first.insert(1, R"("exit_after_ms":300,)");
  second.insert(1, fmt::format(R"("tun_error":"{}",)", kNotATun));
  WriteActive({1000, TakeoverKind::Tun});
  StartEngine("[" + first + "," + second + "]");
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return ActiveKind() == TakeoverKind::None; }, 60s));
  const std::string error = fmt::format("kernel: TUN mode could not start: {}", kNotATun);
  // The kind goes to none before the web UI is told.
  std::vector<std::string> told;
  ASSERT_TRUE(kernel::testing::WaitUntil([&] {
    told.clear();
    for (const auto& e : h.events->Events()) {
      if (e.name == "takeover:tun-failed") told.push_back(e.payload);
    }
    return !told.empty();
  }));
  EXPECT_EQ(told, std::vector<std::string>{json::Quote(error)});
  auto failed = Logged("takeover: failed to re-assert TUN after respawn");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(*failed[0].FieldValue("error"), error);
  EXPECT_TRUE(Logged("takeover: re-asserted TUN after kernel respawn").empty());
  EXPECT_EQ(hooks->Calls(), std::vector<std::string>{"reset"});
  EXPECT_EQ(ReadActive().connected_since_ms, 1000u);
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return !tray->Seen().empty(); }));
  EXPECT_EQ(tray->Seen(), std::vector<TakeoverKind>{TakeoverKind::None});
  // The engine runs on, without the TUN.
  EXPECT_EQ(Status().state.kind, StateKind::Running);
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 2u);
}

TEST_F(Takeover, StartupClearsOnlyAProxyStillPointingAtTheRecordedPort) {
  struct Case {
    const char* name;
    ProxySetting left;
    bool cleared;
  } cases[] = {
      {"ours", {ProxySetting::Mode::Manual, "127.0.0.1", 7890, {}, ""}, true},
      {"another port", {ProxySetting::Mode::Manual, "127.0.0.1", 3128, {}, ""}, false},
      {"another host", {ProxySetting::Mode::Manual, "10.0.0.1", 7890, {}, ""}, false},
      {"already direct", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->current = c.left;
    store->writes.clear();
    ASSERT_TRUE(sysproxy::WriteRestoreRecord(h.app(), 7890).ok());
    Run(RecoverSystemProxyAtStartup(h.handle()));
    EXPECT_EQ(store->Writes(), c.cleared ? std::vector<std::string>{"none"} : std::vector<std::string>{});
    EXPECT_FALSE(sysproxy::ReadRestoreRecord(h.app()));
  }
}

TEST_F(Takeover, DnsOriginLeftByAPriorRunIsForgottenAtStart) {
  settings->doc.dns_origin = "8.8.8.8";
  Run(RecoverDnsAtStartup(h.handle()));
  EXPECT_EQ(hooks->Calls(), (std::vector<std::string>{"set 8.8.8.8"}));
  EXPECT_FALSE(settings->doc.dns_origin);
  EXPECT_EQ(Logged("takeover: recovering system DNS left overridden by a prior run").size(), 1u);
  hooks->calls.clear();
  Run(RecoverDnsAtStartup(h.handle()));
  EXPECT_TRUE(hooks->Calls().empty());
}

TEST_F(Takeover, GetSessionWaitsForARunningOperationAndGetActiveDoesNot) {
  StartEngine();
  auto held = TakeoverLock().TryLock();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::string session;
  h.app().runtime().Spawn(
      [](std::atomic<bool>* d, std::string* out) -> asio::awaitable<void> {
        *out = co_await TakeoverGetSession();
        *d = true;
      }(&done, &session),
      "session");
  EXPECT_EQ(Answer("takeover_get_active", "{}"), R"("none")");
  WriteActive({42, TakeoverKind::Tun});
  EXPECT_FALSE(done);
  held->Release();
  ASSERT_TRUE(kernel::testing::WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(session, R"({"takeover":"tun","connectedSinceMs":42})");
}

}  // namespace
}  // namespace tamrix::takeover
