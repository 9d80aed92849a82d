#include "app/reload/reload.h"

#include "app/kernel/takeover.h"
#include "app/kernel/test_fixture.h"

namespace tamrix::reload {
namespace {

using namespace kernel::testing;

class Applying : public EngineFixture {
 public:
  void StartEngine(const std::string& plan) {
    Plan(plan);
    ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(kernel::StateKind::Running));
  }
  AppResult<events::ReloadOutcome> Apply(ReloadChange c, std::chrono::milliseconds deadline = 18s) {
    return Run(ReloadKernelConfig(h.handle(), std::move(c), deadline));
  }
  static std::string Json(const AppResult<events::ReloadOutcome>& r) {
    return r.ok() ? events::ReloadOutcomeJson(*r) : r.error().Display();
  }
  // "METHOD path body" of every request the engine received.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : Records("fake-requests.jsonl")) {
      out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string()) + " " +
                    std::string(r.at("body").as_string()));
    }
    return out;
  }
  std::string PutBody() const { return R"({"path":")" + work + R"(/subscribe.yaml"})"; }
};

constexpr const char* kTunOn = R"({"configs":{"mode":"rule","tun":{"enable":true}}})";

TEST_F(Applying, HotReloadPutsThePathAndRestoresTun) {
  StartEngine(std::string("[") + kTunOn + "]");
  auto pid = Status().pid;
  EXPECT_EQ(Json(Apply(ReloadChange::Section("sysproxy"))),
            R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":false})");
  // TUN is read back after it was asked for.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /configs ", "PUT /configs " + PutBody(),
                                                  R"(PATCH /configs {"tun":{"enable":true}})", "GET /configs "}));
  EXPECT_EQ(Status().pid, pid);
  EXPECT_EQ(Json(Apply(ReloadChange::Subscription())),
            R"({"strategy":"hot-reload","source":"subscription","applied":true,"tunRestoreFailed":false})");
}

TEST_F(Applying, HotReloadWithTunOffTouchesNoTun) {
  StartEngine(R"([{}])");
  EXPECT_EQ(Json(Apply(ReloadChange::CustomRules())),
            R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":false})");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /configs ", "PUT /configs " + PutBody()}));
}

TEST_F(Applying, RestartForAnEngineSection) {
  StartEngine(std::string("[") + kTunOn + "]");
  auto before = Status();
  EXPECT_EQ(Json(Apply(ReloadChange::Section("tun"))),
            R"({"strategy":"restart","source":"local","applied":true,"tunRestoreFailed":false})");
  auto after = Status();
  EXPECT_EQ(after.state.kind, kernel::StateKind::Running);
  EXPECT_NE(after.pid, before.pid);
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 2u);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"GET /configs ", R"(PATCH /configs {"tun":{"enable":true}})", "GET /configs "}));
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped", "starting",
                                                    "running"}));
}

TEST_F(Applying, NothingIsSentToAnEngineThatIsNotRunning) {
  EXPECT_EQ(Json(Apply(ReloadChange::Section("dns"))),
            R"({"strategy":"restart","source":"local","applied":false,"tunRestoreFailed":false})");
  EXPECT_TRUE(Records("fake-runs.jsonl").empty());
  EXPECT_EQ(Status().state.kind, kernel::StateKind::Stopped);
}

// A sync that lands while the engine starts: a file the engine found at its
// launch is what it reads, so nothing is sent; one written after the launch
// may be newer than what it read, so the apply waits for it to run and then
// reloads. An engine that never comes up within the deadline is left alone.
TEST_F(Applying, AnEngineThatIsStartingGetsAFileWrittenAfterItsLaunch) {
  const std::string file = work + "/subscribe.yaml";
  std::ofstream(file) << "mode: rule\n";
  Plan(R"([{"listen_after_ms":1500}])");
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitUntil([&] { return !Records("fake-runs.jsonl").empty(); }));
  ASSERT_EQ(Status().state.kind, kernel::StateKind::Starting);
  EXPECT_EQ(Json(Apply(ReloadChange::Subscription())),
            R"({"strategy":"hot-reload","source":"subscription","applied":false,"tunRestoreFailed":false})");
  EXPECT_TRUE(Requests().empty());
  std::ofstream(file) << "mode: global\n";
  EXPECT_EQ(Json(Apply(ReloadChange::Subscription())),
            R"({"strategy":"hot-reload","source":"subscription","applied":true,"tunRestoreFailed":false})");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /configs ", "PUT /configs " + PutBody()}));
  Run(kernel::SupervisorStop(*sup));
  std::filesystem::remove(work + "/fake-requests.jsonl");

  Plan(R"([{"listen":false}])");
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  EXPECT_EQ(Json(Apply(ReloadChange::Subscription(), 1s)),
            R"({"strategy":"hot-reload","source":"subscription","applied":false,"tunRestoreFailed":false})");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(Applying, FailuresOfTheApply) {
  // The engine refuses the file: its answer is the error; TUN is left alone.
  StartEngine(R"([{"configs":{"mode":"rule","tun":{"enable":true}},"status":{"PUT /configs":[400,"bad config"]}}])");
  EXPECT_EQ(Json(Apply(ReloadChange::Section("sysproxy"))),
            "kernel: PUT /configs (reload " + work + "/subscribe.yaml) returned 400 Bad Request: bad config");
  EXPECT_EQ(Requests().size(), 2u);
  Run(kernel::SupervisorStop(*sup));
  std::filesystem::remove(work + "/fake-requests.jsonl");
  std::filesystem::remove(work + "/fake-runs.jsonl");

  // The live TUN state cannot be read: a warning, the reload goes on, TUN
  // is not re-enabled.
  StartEngine(R"([{"status":{"GET /configs":[500,"x"]}}])");
  EXPECT_EQ(Json(Apply(ReloadChange::Section("sysproxy"))),
            R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":false})");
  EXPECT_EQ(*Logged("reload: failed to read live TUN state before reload")[0].FieldValue("error"),
            "kernel: /configs returned 500 Internal Server Error: x");
  EXPECT_EQ(Requests().size(), 2u);
  Run(kernel::SupervisorStop(*sup));
  std::filesystem::remove(work + "/fake-runs.jsonl");

  // Restoring TUN fails: still applied, with the flag.
  StartEngine(R"([{"configs":{"mode":"rule","tun":{"enable":true}},"status":{"PATCH /configs":[500,"no tun"]}}])");
  EXPECT_EQ(Json(Apply(ReloadChange::Section("sysproxy"))),
            R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":true})");
  EXPECT_EQ(Logged("reload: failed to restore TUN enable").size(), 1u);
}

TEST_F(Applying, ARestartWhoseEngineFailsOrNeverComesUp) {
  StartEngine(R"([{},{"exit":3}])");
  EXPECT_EQ(Json(Apply(ReloadChange::Section("dns"))),
            "kernel: kernel exited during startup with status exit code: 3");
  EXPECT_EQ(Status().state.kind, kernel::StateKind::Failed);

  std::filesystem::remove(work + "/fake-runs.jsonl");
  StartEngine(R"([{},{"listen":false}])");
  EXPECT_EQ(Json(Apply(ReloadChange::Section("sniffer"), 1s)),
            "kernel: kernel did not become ready within the startup deadline");
  EXPECT_EQ(Status().state.kind, kernel::StateKind::Starting);
}

class HeldTakeover : public kernel::TakeoverLink {
 public:
  runtime::AsyncMutex& Lock() override { return lock; }
  bool TunActive() override { return false; }
  bool DryRun() override { return false; }
  asio::awaitable<void> ApplyTunDnsOverride(AppHandle) override { co_return; }
  asio::awaitable<void> TunLost(AppHandle, std::string) override { co_return; }
  runtime::AsyncMutex lock;
};

// A TUN takeover that records why it ended.
class TunTakeover : public HeldTakeover {
 public:
  bool TunActive() override { return true; }
  asio::awaitable<void> TunLost(AppHandle, std::string error) override {
    std::lock_guard lk(mu);
    lost.push_back(std::move(error));
    co_return;
  }
  std::vector<std::string> Lost() {
    std::lock_guard lk(mu);
    return lost;
  }
  std::mutex mu;
  std::vector<std::string> lost;
};

// The engine answers the PATCH but cannot start the TUN again after the
// reload: the outcome says so, the log says why and the takeover ends.
TEST_F(Applying, ATunTheEngineCannotStartAgainIsReported) {
  constexpr auto kOnButFails =
      R"({"configs":{"mode":"rule","tun":{"enable":true}},"tun_error":"create tun interface vt0: Operation not permitted"})";
  const std::string error = "kernel: TUN mode could not start: create tun interface vt0: Operation not permitted";
  struct Case {
    const char* name;
    std::string plan;
    ReloadChange change;
    const char* outcome;
  } cases[] = {
      {"hot reload", std::string("[") + kOnButFails + "]", ReloadChange::Section("sysproxy"),
       R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":true})"},
      {"restart", std::string("[") + kTunOn + "," + kOnButFails + "]", ReloadChange::Section("dns"),
       R"({"strategy":"restart","source":"local","applied":true,"tunRestoreFailed":true})"},
  };
  auto takeover = std::make_shared<TunTakeover>();
  h.app().state().Manage<kernel::TakeoverLink>(takeover);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takeover->lost.clear();
    h.logs->Clear();
    std::filesystem::remove(work + "/fake-runs.jsonl");
    StartEngine(c.plan);
    EXPECT_EQ(Json(Apply(c.change)), c.outcome);
    auto failed = Logged("reload: failed to restore TUN enable");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(*failed[0].FieldValue("error"), error);
    EXPECT_EQ(takeover->Lost(), std::vector<std::string>{error});
    Run(kernel::SupervisorStop(*sup));
  }
}

TEST_F(Applying, WaitsForTheTakeoverLockBeforeReadingTun) {
  auto takeover = std::make_shared<HeldTakeover>();
  h.app().state().Manage<kernel::TakeoverLink>(takeover);
  StartEngine(R"([{}])");
  auto held = takeover->lock.TryLock();
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Records("fake-requests.jsonl").empty());
    held.reset();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(Apply(ReloadChange::Section("sysproxy")).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 450ms);
  releaser.join();
  EXPECT_EQ(Requests().size(), 2u);
}

}  // namespace
}  // namespace tamrix::reload
