#include "tests/status/status_fixture.h"

#include <signal.h>
#include <sys/stat.h>

namespace tamrix::subscription::testing {
namespace {

using namespace std::chrono_literals;

using StatusPoll = StatusFixture;

TEST_F(StatusPoll, FailureTable) {
  struct Case {
    const char* name;
    std::string replies;  // scripted answers of the status route, in order
    std::optional<std::string> last_error;  // none: success
    bool expired;                           // "auth:expired" follows
    std::string reason;                     // the warning's field
  } cases[] = {
      {"401, refresh, 200", R"([{"status":401,"json":{"message":"Unauthenticated."}}])", std::nullopt, false, ""},
      {"401 after the refresh",
       R"([{"status":401,"json":{"message":"Unauthenticated."}},{"status":401,"json":{"message":"still no"}}])",
       "retry: server 401: still no", true, "retry: server 401 after refresh"},
      {"503", R"([{"status":503,"json":{"message":"down for maintenance"}}])", "server 503: down for maintenance",
       false, "server 503"},
      {"402 is transient", R"([{"status":402,"json":{"message":"pay"}}])", "server 402: pay", false, "server 402"},
      {"403 is transient", R"([{"status":403,"json":{"message":"no"}}])", "server 403: no", false, "server 403"},
      {"undecodable 2xx", R"([{"status":200,"json":{"data":{"u":"7"}}}])", "decode: error decoding response body",
       false, "decode: error decoding response body"},
  };
  Answer(kUsable);
  Poll();  // the last good data, which failures keep
  StatusEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn();
    h.logs->Clear();
    ScriptStatus(c.replies);
    uint32_t before = Run(ConsecutiveFailures(*handle->state));
    Poll();
    auto snap = Snap();
    EXPECT_EQ(snap.last_error, c.last_error);
    ASSERT_TRUE(snap.data);
    EXPECT_TRUE(snap.data->is_available);
    std::vector<std::string> want{"sub:state-changed"};
    if (c.expired) want.push_back("auth:expired");
    EXPECT_EQ(StatusEvents(), want);
    if (c.last_error) {
      EXPECT_EQ(Run(ConsecutiveFailures(*handle->state)), before + 1);
      auto warn = Logged(c.expired ? "watchdog: refresh_token dead, signaling auth expired"
                                   : "watchdog: transient poll failure");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(*warn[0].FieldValue("reason"), c.reason);
    } else {
      EXPECT_EQ(Run(ConsecutiveFailures(*handle->state)), 0u);
      EXPECT_EQ(Logged("watchdog: 401 on /user/subscribe \xE2\x80\x94 attempting refresh + retry").size(), 1u);
    }
    if (c.expired) {
      EXPECT_EQ(LastPayload("auth:expired"), "\"" + *c.last_error + "\"");
    }
  }
  // No token reaches the log.
  auto token = backend->s->access_token;
  for (const auto& r : h.logs->Records()) {
    EXPECT_EQ(r.message.find(token), std::string::npos);
    for (const auto& f : r.fields) EXPECT_EQ(f.second.find(token), std::string::npos) << f.first;
  }
}

TEST_F(StatusPoll, NoSessionSendsNothing) {
  backend->s.reset();
  Poll();
  EXPECT_EQ(StatusRequests(), 0u);
  EXPECT_EQ(Snap().last_error, "no persisted session");
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed", "auth:expired"}));
  EXPECT_EQ(LastPayload("auth:expired"), "\"no persisted session\"");
}

TEST_F(StatusPoll, EventsFollowTheTransition) {
  std::string bin = work + "/availability.bin";
  Answer(kExpired);
  Poll();
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed"})) << "a first answer is only loaded";
  struct stat st{};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Answer(kUsable);
  Poll(WatchdogTrigger::SubscriptionChanged);
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed", "sub:restored"}));
  EXPECT_EQ(LastPayload("sub:restored"), LastPayload("sub:state-changed"));

  Poll(WatchdogTrigger::Manual);
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed"}));
  Poll(WatchdogTrigger::SubscriptionChanged);
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed", "sub:push-updated"}));

  Answer(kSuspended);
  Poll();
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed", "sub:invalidated"}));
  EXPECT_EQ(LastPayload("sub:invalidated"), "{\"reason\":\"suspended\",\"recovery_at\":1900000000}");
  Answer(kUsable);
  Poll();
  StatusEvents();
  Answer(kExpired);
  Poll();
  EXPECT_EQ(LastPayload("sub:invalidated"), "{\"reason\":\"expired\"}");
  auto snap = Snap();
  EXPECT_EQ(LastPayload("sub:state-changed"), AvailabilitySnapshotJson(snap));
  EXPECT_EQ(Logged("watchdog: poll succeeded").back().FieldValue("transition") != nullptr, true);
  EXPECT_EQ(*Logged("watchdog: poll succeeded").back().FieldValue("transition"), "BecameUnavailable(Expired)");
}

TEST_F(StatusPoll, LightweightInvalidationAndDeadSession) {
  coord->lightweight_mode = true;
  Answer(kUsable);
  Poll();
  Answer(kExpired);
  Poll();
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"sub:state-changed", "sub:state-changed", "sub:invalidated"}));
  EXPECT_EQ(Logged("watchdog: kernel::Supervisor not registered; skipping stop").size(), 0u)
      << "the fixture's supervisor is registered and is asked to stop";

  // A dead session without a window: the application signs out by itself.
  ASSERT_TRUE(WriteFileForTest(work + "/subscribe.yaml", "mixed-port: 1\n"));
  backend->s.reset();
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return !Logged("auth-teardown: local teardown complete").empty(); }));
  EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml"));
  EXPECT_FALSE(std::filesystem::exists(work + "/availability.bin"));
  EXPECT_EQ(Snap(), AvailabilitySnapshot{});
}

// The same teardown with the real engine running under the supervisor.
TEST_F(StatusPoll, LightweightDeadSessionStopsTheRealEngine) {
  UseEngine(VELTRANE_ENGINE_BINARY);
  ASSERT_TRUE(WriteFileForTest(work + "/subscribe.yaml", "mixed-port: 0\nmode: rule\n"));
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(kernel::StateKind::Running));
  auto pid = Status().pid;
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);

  coord->lightweight_mode = true;
  Answer(kUsable);
  Poll();
  ASSERT_NE(Snap(), AvailabilitySnapshot{});
  backend->s.reset();
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return !Logged("auth-teardown: local teardown complete").empty(); }));
  EXPECT_NE(Status().state.kind, kernel::StateKind::Running);
  EXPECT_FALSE(Status().pid.has_value());
  EXPECT_TRUE(WaitUntil([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; })) << "the engine is still there";
  EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml"));
  EXPECT_EQ(Snap(), AvailabilitySnapshot{});
}

class Watchdog : public StatusFixture {
 public:
  void Start() {
    auto [tx, rx] = runtime::MakeChannel<WatchdogTrigger>(8);
    WatchdogContext ctx{h.handle(),       *handle->client,         store, handle->state, handle->kernel_running,
                        handle->push_connected, handle->last_oob_poll, clock, random};
    auto task = h.app().runtime().SpawnAbortable(WatchdogLoop(std::move(ctx), std::move(rx)), "watchdog");
    task_ = task;
    handle->watchdog.emplace(WatchdogHandle{std::move(tx), task});
  }
  // Waits until the loop sleeps again, polls done.
  void Idle() { ASSERT_TRUE(clock->WaitForSleepers(1)); }
  bool Send(WatchdogTrigger t) { return handle->watchdog->sender.TrySendNow(t) == runtime::TrySend::Sent; }
  size_t Throttled() { return Logged("watchdog: throttled out-of-band trigger").size(); }
  runtime::TaskHandle task_;
};

TEST_F(Watchdog, TicksAndThrottle) {
  Answer(kUsable);
  Start();
  Idle();
  EXPECT_EQ(StatusRequests(), 0u) << "the first poll comes after the first interval";
  clock->Advance(299s);
  Idle();
  EXPECT_EQ(StatusRequests(), 0u);
  clock->Advance(1s);  // 300 s without jitter
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 1; }));
  Idle();

  ASSERT_TRUE(Send(WatchdogTrigger::Manual));
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 2; }));
  Idle();
  clock->Advance(3s);
  ASSERT_TRUE(Send(WatchdogTrigger::Manual));
  ASSERT_TRUE(WaitUntil([&] { return Throttled() == 1; }));
  Idle();
  ASSERT_TRUE(Send(WatchdogTrigger::Coalesced));
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 3; }));
  Idle();
  clock->Advance(9s);
  ASSERT_TRUE(Send(WatchdogTrigger::Manual));
  ASSERT_TRUE(WaitUntil([&] { return Throttled() == 2; }));
  Idle();
  clock->Advance(1s);  // exactly 10 s after the coalesced poll began: outside the window
  ASSERT_TRUE(Send(WatchdogTrigger::Manual));
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 4; }));
  Idle();
  EXPECT_EQ(Throttled(), 2u);

  // The failure floor lengthens the next wait.
  ScriptStatus(R"([{"status":503,"json":{"message":"down"}}])");
  clock->Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 5; }));
  Idle();
  auto sched = Logged("watchdog: scheduling next tick");
  EXPECT_EQ(*sched.back().FieldValue("interval"), "300.000000000s");
}

TEST_F(Watchdog, TriggersDuringAPollQueueEightAndDrain) {
  Answer(kUsable);
  ScriptStatus(R"([{"status":200,"head_delay":1.5,"json":{"data":{"is_available":true}}}])");
  Start();
  Idle();
  clock->Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return StatusRequests() == 1; }));
  int sent = 0;
  for (int i = 0; i < 9; ++i) sent += Send(WatchdogTrigger::Manual) ? 1 : 0;
  EXPECT_EQ(sent, 8);
  // Our sender goes while eight wait: each is taken before the closing.
  handle->watchdog.reset();
  Run(task_.Join());
  EXPECT_EQ(StatusRequests(), 2u) << "one Manual polls, the seven after it fall in its window";
  EXPECT_EQ(Throttled(), 7u);
  auto records = h.logs->Records();
  ASSERT_FALSE(records.empty());
  size_t last_throttle = 0, shutdown = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].message == "watchdog: throttled out-of-band trigger") last_throttle = i;
    if (records[i].message == "watchdog: shutting down (sender dropped)") shutdown = i;
  }
  EXPECT_GT(shutdown, last_throttle);
}

TEST_F(Watchdog, CoalescedTriggerHoldsTheChannelOpen) {
  Start();
  Idle();
  handle->coalesce_pending->store(true);
  h.app().runtime().Spawn(
      CoalescedTriggerTask(3s, handle->coalesce_pending, handle->watchdog->sender, clock), "coalesced");
  ASSERT_TRUE(clock->WaitForSleepers(2));
  handle->watchdog.reset();
  EXPECT_FALSE(task_.IsFinished());
  clock->Advance(3s);
  Run(task_.Join());
  EXPECT_FALSE(handle->coalesce_pending->load());
  EXPECT_EQ(StatusRequests(), 1u) << "the coalesced trigger polled before the end";
}

}  // namespace
}  // namespace tamrix::subscription::testing
