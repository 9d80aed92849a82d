#include "app/kernel/supervisor.h"

#include "app/kernel/takeover.h"
#include "app/kernel/test_fixture.h"

#include <signal.h>

namespace tamrix::kernel {
namespace {

using namespace testing;

bool ProcessGone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

class Supervision : public EngineFixture {};

TEST_F(Supervision, StartsRunsAndStopsTheEngine) {
  EXPECT_EQ(Status().Json(), R"({"state":"stopped","pid":null,"started_at_ms":null})");
  Plan(R"([{}])");
  auto started = Run(SupervisorStart(*sup, h.handle()));
  ASSERT_TRUE(started.ok()) << started.error().Display();
  ASSERT_TRUE(WaitState(StateKind::Running));
  auto running = Status();
  ASSERT_TRUE(running.pid && running.started_at_ms);

  // The command line, and the socket where the engine put it.
  auto runs = Records("fake-runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  auto pipe = kernel_api::ControlPipe::ForApp(h.app());
  boost::json::array argv{"-d", work, "-f", work + "/subscribe.yaml", "-ext-ctl-pipe", pipe.name};
  EXPECT_EQ(json::Write(runs[0].at("argv")), json::Write(argv));
  EXPECT_EQ(runs[0].at("pid").as_int64(), *running.pid);
  EXPECT_EQ(runs[0].at("xdg").as_string(), h.root());
  ASSERT_EQ(Logged("controller socket ready").size(), 1u);
  EXPECT_EQ(*Logged("kernel spawned")[0].FieldValue("ipc"), pipe.name);

  // A second start changes nothing.
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  EXPECT_EQ(Status(), running);
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 1u);

  Run(SupervisorStop(*sup));
  EXPECT_EQ(Status().Json(), R"({"state":"stopped","pid":null,"started_at_ms":null})");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(*running.pid); }, 2s));
  auto events = StateEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
  // Stopping keeps the running engine's process id and start time.
  EXPECT_EQ(events[1].substr(events[1].find(",")), events[2].substr(events[2].find(",")));
  EXPECT_TRUE(Logged("kernel did not exit within graceful deadline; escalating to SIGKILL").empty());

  // A stop while stopped emits nothing.
  Run(SupervisorStop(*sup));
  EXPECT_EQ(StateEvents().size(), 4u);
}

TEST_F(Supervision, AnEngineIgnoringSigtermIsKilledAfterTheGrace) {
  Plan(R"([{"ignore_term":true}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running));
  auto pid = *Status().pid;
  auto begin = std::chrono::steady_clock::now();
  Run(SupervisorStop(*sup));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1900ms);
  EXPECT_EQ(Status().state.kind, StateKind::Stopped);
  EXPECT_TRUE(ProcessGone(pid));
  auto warned = Logged("kernel did not exit within graceful deadline; escalating to SIGKILL");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].FieldValue("GRACEFUL_DEADLINE"), "2s");
}

TEST_F(Supervision, LaunchFailuresEndInFailedAfterTheFourthInARow) {
  struct Case {
    const char* name;
    std::function<void(Supervision*)> setup;
    std::string want;
    size_t fake_runs;  // launches that reached the fake engine
  } cases[] = {
      {"no configuration file",
       [](Supervision* t) { std::filesystem::remove(t->work + "/subscribe.yaml"); },
       "subscription config not found at " + work + "/subscribe.yaml", 0},
      {"early exit", [](Supervision* t) { t->Plan(R"([{"exit":3}])"); },
       "kernel exited during startup with status exit code: 3", 4},
      {"killed at start", [](Supervision* t) { t->UseScript("kill -9 $$"); },
       "kernel exited during startup with status signal: 9 (SIGKILL)", 0},
      {"not executable",
       [](Supervision* t) {
         std::ofstream(t->h.root() + "/plain") << "";
         t->UseEngine(t->h.root() + "/plain");
       },
       "spawn " + h.ResourceDir() + "/veltrane-core failed: Permission denied (os error 13)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.logs->Clear();
    std::filesystem::remove(work + "/fake-runs.jsonl");
    std::ofstream(work + "/subscribe.yaml") << "mode: rule\n";
    UseEngine(FakeEngineScript());
    c.setup(this);
    size_t before = StateEvents().size();
    ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(StateKind::Failed, 60s));
    auto st = Status();
    EXPECT_EQ(st.state.error, c.want);
    EXPECT_FALSE(st.pid || st.started_at_ms);
    auto failures = Logged("kernel spawn or health-check failed");
    ASSERT_EQ(failures.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(*failures[i].FieldValue("attempt"), std::to_string(i + 1));
      EXPECT_EQ(*failures[i].FieldValue("error"), c.want);
    }
    EXPECT_EQ(Records("fake-runs.jsonl").size(), c.fake_runs);
    // starting, then failed: the failures in between record nothing.
    auto events = StateEvents();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back(), st.Json());
    EXPECT_EQ(st.Json().find(R"({"state":"failed","error":)"), 0u);
    EXPECT_TRUE(st.Json().ends_with(R"(,"pid":null,"started_at_ms":null})"));

    // Refused with the failed state's debug form; a stop keeps the text.
    auto refused = Run(RequireKernelRunning(*sup, "proxies view refused"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Display(),
              "kernel: proxies view refused: kernel state is Failed { error: \"" + c.want + "\" }");
    Run(SupervisorStop(*sup));
    EXPECT_EQ(Status(), st);
  }
}

TEST_F(Supervision, AnEngineThatExitsAfterRunningIsLaunchedAgain) {
  // Runs, exits; runs again, exits; then fails to come up three times.
  Plan(R"([{"exit_after_ms":300},{"exit_after_ms":300,"code":7},{"exit":5}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Failed, 60s));
  EXPECT_EQ(Status().state.error, "kernel exited during startup with status exit code: 5");
  EXPECT_EQ(StateNames(),
            (std::vector<std::string>{"starting", "running", "starting", "running", "starting", "failed"}));
  auto events = StateEvents();
  EXPECT_EQ(events[2], R"({"state":"starting","pid":null,"started_at_ms":null})");
  EXPECT_NE(events[1], events[3]);  // a new process id and start time
  auto exits = Logged("kernel exited unexpectedly");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(*exits[0].FieldValue("status"), "exit code: 0");
  EXPECT_EQ(*exits[1].FieldValue("status"), "exit code: 7");
  // Readiness resets the count: each exit is attempt 1, then 2, 3, 4.
  EXPECT_EQ(*exits[1].FieldValue("attempt"), "1");
  auto failures = Logged("kernel spawn or health-check failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(*failures[2].FieldValue("attempt"), "4");
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 5u);
}

// The engine reports a port it could not open only in its log, and answers
// its pipe all the same: the instance fails with that text, at once.
TEST_F(Supervision, AnEngineThatCannotOpenItsMixedPortFailsWithItsError) {
  Plan(R"([{"stdout":["74696d653d22323032362d30312d30315430303a30303a30305a22206c6576656c3d6572726f72206d73673d225374617274204d6978656428687474702b736f636b732920736572766572206572726f723a206c697374656e20746370203132372e302e302e313a373839303a2062696e643a206164647265737320616c726561647920696e20757365220a"]}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Failed, 60s)) << Status().Debug();
  EXPECT_EQ(Status().state.error,
            "the engine could not open its mixed port: listen tcp 127.0.0.1:7890: bind: address already in use; "
            "free the port or choose another one in Settings");
  EXPECT_EQ(StateNames().back(), "failed");
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 1u);
  auto runs = Records("fake-runs.jsonl");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(runs[0].at("pid").as_int64()); }, 10s));
}

TEST_F(Supervision, AnErrorOfAnotherListenerLeavesTheEngineRunning) {
  Plan(R"([{"stdout":["74696d653d227822206c6576656c3d6572726f72206d73673d22537461727420444e5320736572766572206572726f723a206c697374656e20756470203132372e302e302e313a35333a2062696e643a207065726d697373696f6e2064656e696564220a"]}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running));
  ASSERT_TRUE(WaitUntil([&] { return !Logged("level=error msg=\"Start DNS server error: listen udp 127.0.0.1:53: bind: permission denied\"").empty(); }, 10s));
  EXPECT_EQ(Status().state.kind, StateKind::Running);
  Run(SupervisorStop(*sup));
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
}

TEST_F(Supervision, StopsDuringLaunchAndPauseEndWithoutStopping) {
  // Never listening: the stop abandons the launch and kills the process.
  Plan(R"([{"listen":false}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitUntil([&] { return Records("fake-runs.jsonl").size() == 1; }));
  auto pid = Records("fake-runs.jsonl")[0].at("pid").as_int64();
  Run(SupervisorStop(*sup));
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "stopped"}));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 2s));

  // In the pause between attempts.
  std::filesystem::remove(work + "/subscribe.yaml");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitUntil([&] { return Logged("kernel spawn or health-check failed").size() == 1; }));
  Run(SupervisorStop(*sup));
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "stopped", "starting", "stopped"}));
}

TEST_F(Supervision, ConcurrentStopsAndAStartDuringAStop) {
  Plan(R"([{"ignore_term":true}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running));
  auto both = [](std::shared_ptr<Supervisor> s, AppHandle app) -> asio::awaitable<KernelStatus> {
    using namespace asio::experimental::awaitable_operators;
    auto stops = SupervisorStop(*s) && SupervisorStop(*s);
    co_await std::move(stops);
    co_return co_await SupervisorStatus(*s);
  };
  EXPECT_EQ(Run(both(sup, h.handle())).state.kind, StateKind::Stopped);
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));

  // A start issued while a stop is in progress waits for it and begins anew.
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running));
  auto stop_then_start = [](std::shared_ptr<Supervisor> s, AppHandle app) -> asio::awaitable<KernelStatus> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, SupervisorStop(*s), asio::detached);
    asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await SupervisorStart(*s, app);
    if (!r) throw std::runtime_error(r.error().Display());
    co_return co_await SupervisorStatus(*s);
  };
  auto after = Run(stop_then_start(sup, h.handle()));
  EXPECT_EQ(after.state.kind, StateKind::Starting);
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped", "starting",
                                                    "running", "stopping", "stopped", "starting"}));
}

TEST_F(Supervision, EngineOutputReachesTheLogAndIsDrainedPastInvalidUtf8) {
  // "ok", a line that is not UTF-8, then 2 MB more: far beyond what a pipe
  // buffers, so the engine only gets to write "flooded" if it is drained.
  Plan(R"([{"stdout":["74696d653d22782220696e666f0a","6261642dff0a"],"stderr":["6572720a"],"flood":2000000}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(work + "/flooded"); }));
  ASSERT_TRUE(WaitUntil([&] { return Logged("after flood").size() == 1; }));
  auto info = Logged("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "kernel");
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(Logged("err")[0].level, log::Level::Warn);
  EXPECT_EQ(Logged("after flood")[0].level, log::Level::Warn);
  auto errors = Logged("log forwarder read error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].FieldValue("error"), "stream did not contain valid UTF-8");
  EXPECT_EQ(Status().state.kind, StateKind::Running);
}

TEST_F(Supervision, StartFailsBeforeAnythingIsRecorded) {
  ::unlink((h.ResourceDir() + "/veltrane-core").c_str());
  auto r = Run(SupervisorStart(*sup, h.handle()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display().rfind("kernel: kernel binary not found (tried " + h.ResourceDir() + "/veltrane-core", 0),
            0u)
      << r.error().Display();
  EXPECT_TRUE(r.error().Display().ends_with("); run `make sync-core` to populate it"));
  EXPECT_TRUE(StateEvents().empty());
  EXPECT_EQ(Status().state.kind, StateKind::Stopped);
}

TEST_F(Supervision, RequireRunningNamesTheState) {
  auto r = Run(RequireKernelRunning(*sup, "proxies view refused"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "kernel: proxies view refused: kernel state is Stopped");
  auto g = Run(GuardControllerCall(*sup));
  EXPECT_EQ(g.error().Display(), "kernel: controller call refused: kernel state is Stopped");
  EXPECT_EQ(KernelState::Failed("a \"b\"\n\\").Debug(), R"(Failed { error: "a \"b\"\n\\" })");
  KernelStatus s{KernelState::Of(StateKind::Running), 12, std::nullopt};
  EXPECT_EQ(s.Debug(), "KernelStatus { state: Running, pid: Some(12), started_at_ms: None }");
}

// A takeover whose state the test sets.
class FakeTakeover : public TakeoverLink {
 public:
  runtime::AsyncMutex& Lock() override { return lock; }
  bool TunActive() override { return tun; }
  bool DryRun() override { return dry; }
  asio::awaitable<void> ApplyTunDnsOverride(AppHandle) override {
    ++dns_overrides;
    co_return;
  }
  asio::awaitable<void> TunLost(AppHandle, std::string) override {
    ++lost;
    co_return;
  }
  runtime::AsyncMutex lock;
  std::atomic<bool> tun{true}, dry{false};
  std::atomic<int> dns_overrides{0}, lost{0};
};

TEST_F(Supervision, ARelaunchedEngineGetsTunBackWhenTunIsTheTakeover) {
  auto takeover = std::make_shared<FakeTakeover>();
  h.app().state().Manage<TakeoverLink>(takeover);
  auto tun_patches = [&] {
    size_t n = 0;
    for (const auto& r : Records("fake-requests.jsonl")) n += r.at("method") == "PATCH";
    return n;
  };
  Plan(R"([{"exit_after_ms":400},{"exit_after_ms":1500},{"exit_after_ms":1500},{}])");
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  // The first engine of a start never gets it; the relaunched one does.
  ASSERT_TRUE(WaitUntil([&] { return Logged("takeover: re-asserted TUN after kernel respawn").size() == 1; }));
  EXPECT_EQ(tun_patches(), 1u);
  EXPECT_EQ(Records("fake-requests.jsonl")[0].at("body"), R"({"tun":{"enable":true}})");
  EXPECT_EQ(takeover->dns_overrides, 1);
  EXPECT_EQ(takeover->lost, 0);

  // Held by a takeover change or a reload: skipped.
  auto held = takeover->lock.TryLock();
  ASSERT_TRUE(WaitUntil(
      [&] { return Logged("takeover: skip TUN re-assert after respawn (takeover/reload in flight)").size() == 1; }));
  held.reset();
  // Dry run: nothing at all.
  takeover->dry = true;
  ASSERT_TRUE(WaitUntil([&] { return Records("fake-runs.jsonl").size() == 4; }));
  ASSERT_TRUE(WaitState(StateKind::Running));
  EXPECT_EQ(tun_patches(), 1u);
  EXPECT_EQ(takeover->dns_overrides, 1);
}

class NeverListening : public EngineFixture {
 protected:
  NeverListening() : EngineFixture(Timings{3000ms, 100ms, 100ms, 2000ms, 3}) {}
};

TEST_F(NeverListening, EachLaunchIsKilledAfterThreeSecondsAndTheFourthFails) {
  Plan(R"([{"listen":false}])");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Failed, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 12s);
  auto name = kernel_api::ControlPipe::ForApp(h.app()).name;
  EXPECT_EQ(Status().state.error, "controller socket " + name + " did not respond within 3s");
  auto runs = Records("fake-runs.jsonl");
  ASSERT_EQ(runs.size(), 4u);
  for (const auto& r : runs) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(r.at("pid").as_int64()); }, 2s));
}

}  // namespace
}  // namespace tamrix::kernel
