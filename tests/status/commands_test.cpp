#include "app/subscription/snapshot_cache.h"
#include "tests/status/bridge_client.h"
#include "tests/status/status_fixture.h"

namespace tamrix::subscription::testing {
namespace {

using namespace std::chrono_literals;
using ::tamrix::testing::BridgeClient;

constexpr const char* kNull = R"({"data":null,"last_checked_at_ms":null,"last_error":null})";

class StatusCommands : public StatusFixture {
 public:
  void SetUp() override {
    StatusFixture::SetUp();
    rt = std::make_shared<RealtimeHandle>(store, clock);
    rt->client = handle->client;
    h.app().state().Manage(rt);
    // Push is off for these tests: the realtime task ends by itself.
    svc.Config(R"({"realtime":{"enabled":false,"scheme":"ws","host":"h","port":1,"app_key":"k","path":"","channel":"c"}})");
    Answer(kUsable);
    bridge.emplace(h);
  }
  void TearDown() override {
    bridge.reset();
    StatusFixture::TearDown();
  }
  std::shared_ptr<RealtimeHandle> rt;
  std::optional<BridgeClient> bridge;
};

TEST_F(StatusCommands, ArgumentErrors) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* key;
  } cases[] = {
      {"subscription_set_kernel_running", R"({"running":"true"})", "running"},
      {"subscription_set_kernel_running", R"({"running":null})", "running"},
      {"subscription_set_kernel_running", "{}", "running"},
      {"subscription_bootstrap", "{}", "freshLogin"},
      {"subscription_bootstrap", R"({"freshLogin":1})", "freshLogin"},
  };
  for (const auto& c : cases) {
    auto r = bridge->Call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << c.args;
    std::string want = std::string("\"invalid args `") + c.key + "` for command `" + c.cmd + "`";
    EXPECT_EQ(r.value.rfind(want, 0), 0u) << r.value;
  }
  EXPECT_FALSE(handle->kernel_running->load());
  EXPECT_EQ(StatusRequests(), 0u) << "a refused bootstrap runs nothing";
  EXPECT_FALSE(handle->watchdog);

  // Extra members are ignored; the flag changes once.
  EXPECT_EQ(bridge->Call("subscription_snapshot", R"({"running":true})").value, kNull);
  EXPECT_EQ(bridge->Call("subscription_set_kernel_running", R"({"running":true})").value, "null");
  EXPECT_TRUE(handle->kernel_running->load());
  EXPECT_EQ(bridge->Call("realtime_push_connected").value, "false");
}

TEST_F(StatusCommands, Precheck) {
  auto usable = [] {
    SubscribeData d;
    d.plan = PlanItem{1, "p", {}};
    d.is_available = true;
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(SubscribeData&)> edit;  // none: no data
    bool failed_check;
    std::string verdict;  // "ok" or the reason
  } cases[] = {
      {"nothing yet", nullptr, false, "ok"},
      {"first check failed", nullptr, true, "unconfirmed"},
      {"expired flag alone", [](SubscribeData& d) { d.is_expired = true; }, false, "ok"},
      {"usable without a plan", [](SubscribeData& d) { d.plan.reset(); }, false, "ok"},
      {"no plan, suspended", [](SubscribeData& d) { d.plan.reset(); d.is_suspend = true; }, false, "no-subscription"},
      {"suspended and expired", [](SubscribeData& d) { d.is_suspend = true; d.is_expired = true; }, false, "suspended"},
      {"expired and depleted",
       [](SubscribeData& d) { d.is_available = false; d.is_expired = true; d.is_traffic_depleted = true; }, false,
       "expired"},
      {"depleted", [](SubscribeData& d) { d.is_traffic_depleted = true; }, false, "traffic-depleted"},
      {"not available", [](SubscribeData& d) { d.is_available = false; }, false, "other"},
      {"usable, then a failed check", [](SubscribeData&) {}, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(ResetAvailabilityState(*handle->state));
    if (c.edit) {
      auto d = usable();
      c.edit(d);
      Run(HydrateFromCache(*handle->state, 1, d));
    }
    if (c.failed_check) Run(RecordPollFailure(*handle->state, "network: down"));
    auto snap = Snap();
    auto r = bridge->Call("subscription_precheck");
    ASSERT_TRUE(r.ok);
    std::string reason = c.verdict == "ok" ? "null" : "\"" + c.verdict + "\"";
    EXPECT_EQ(r.value, std::string("{\"ok\":") + (c.verdict == "ok" ? "true" : "false") + ",\"reason\":" + reason +
                           ",\"snapshot\":" + AvailabilitySnapshotJson(snap) + "}");
  }
}

TEST_F(StatusCommands, RefreshThrottleAndShutdown) {
  EXPECT_EQ(bridge->Call("subscription_refresh").value, std::string("{\"snapshot\":") + kNull + ",\"throttled\":true}")
      << "no watchdog: the held snapshot";
  ASSERT_TRUE(bridge->Call("subscription_bootstrap", R"({"freshLogin":true})").ok);
  ASSERT_TRUE(WaitUntil([&] { return rt->task && rt->task->IsFinished(); })) << "push is off";
  EXPECT_EQ(StatusRequests(), 1u);
  auto first = bridge->Call("subscription_refresh");
  EXPECT_NE(first.value.find("\"throttled\":false}"), std::string::npos) << first.value;
  EXPECT_EQ(StatusRequests(), 2u);
  clock->Advance(3s);
  auto second = bridge->Call("subscription_refresh");
  EXPECT_NE(second.value.find("\"throttled\":true}"), std::string::npos) << second.value;
  EXPECT_TRUE(handle->coalesce_pending->load());
  bridge->Call("subscription_refresh");  // still one coalesced trigger
  ASSERT_TRUE(WriteFileForTest(work + "/availability.json", "{}"));
  ASSERT_TRUE(std::filesystem::exists(work + "/availability.bin"));

  // The shutdown waits for the coalesced poll at the window's end.
  auto id = bridge->Send("subscription_shutdown");
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(6s);
  EXPECT_EQ(StatusRequests(), 2u);
  clock->Advance(1s);
  EXPECT_EQ(bridge->Await(id).value, "null");
  EXPECT_EQ(StatusRequests(), 3u);
  auto coalesced = Logged("watchdog: poll succeeded");
  ASSERT_FALSE(coalesced.empty());
  EXPECT_EQ(*coalesced.back().FieldValue("trigger"), "Coalesced");

  EXPECT_EQ(bridge->Call("subscription_snapshot").value, kNull);
  EXPECT_FALSE(handle->watchdog);
  EXPECT_FALSE(handle->kernel_running->load());
  EXPECT_FALSE(handle->push_connected->load());
  EXPECT_FALSE(handle->coalesce_pending->load());
  EXPECT_FALSE(handle->last_oob_poll->at);
  EXPECT_FALSE(std::filesystem::exists(work + "/availability.bin"));
  EXPECT_FALSE(std::filesystem::exists(work + "/availability.json"));
}

TEST_F(StatusCommands, ConcurrentBootstrapsStartEachTaskOnce) {
  // Push is on but its port refuses: the realtime task stays in its backoff.
  svc.Config(R"({"realtime":{"enabled":true,"scheme":"ws","host":"127.0.0.1","port":1,"app_key":"k","path":"","channel":"c"}})");
  auto a = bridge->Send("subscription_bootstrap", R"({"freshLogin":true})");
  auto b = bridge->Send("subscription_bootstrap", R"({"freshLogin":false})");
  EXPECT_TRUE(bridge->Await(a).ok);
  EXPECT_TRUE(bridge->Await(b).ok);
  EXPECT_EQ(StatusRequests(), 2u) << "each runs its own poll";
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : h.logs->Records())
      if (r.message.rfind("realtime: WS connect to ws://127.0.0.1:1/k failed", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(Logged("realtime: loop started").size(), 1u);
  EXPECT_EQ(Logged("watchdog: scheduling next tick").size(), 1u);

  // Push switched off: the task ends after its backoff; the next bootstrap
  // starts a new one and leaves the running watchdog alone.
  svc.Config(R"({"realtime":{"enabled":false,"scheme":"ws","host":"h","port":1,"app_key":"k","path":"","channel":"c"}})");
  for (int i = 0; i < 20 && !(rt->task && rt->task->IsFinished()); ++i) {
    clock->Advance(1s);
    WaitUntil([&] { return rt->task && rt->task->IsFinished(); }, 200ms);
  }
  ASSERT_TRUE(rt->task && rt->task->IsFinished());
  EXPECT_TRUE(bridge->Call("subscription_bootstrap", R"({"freshLogin":false})").ok);
  ASSERT_TRUE(WaitUntil([&] { return Logged("realtime: loop started").size() == 2; }));
  EXPECT_EQ(Logged("watchdog: scheduling next tick").size(), 1u);
  EXPECT_EQ(StatusRequests(), 3u);
}

TEST_F(StatusCommands, BootstrapHydration) {
  const int64_t now = 1'800'000'000'000;
  clock->SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(now)));
  SubscribeData cached;
  cached.plan = PlanItem{9, "cached", {}};
  cached.is_available = true;
  struct Case {
    int64_t age_ms;
    bool hydrated;
  } cases[] = {{86'400'000, true}, {0, true}, {86'400'001, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    Run(ShutdownAvailability(h.handle()));
    h.logs->Clear();
    SealSnapshotCache(work, cached, now - c.age_ms);
    ScriptStatus(R"([{"status":503,"json":{"message":"busy"}}])");
    auto r = bridge->Call("subscription_bootstrap", R"({"freshLogin":false})");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Logged("bootstrap: hydrated availability snapshot from disk cache").size(), c.hydrated ? 1u : 0u);
    auto snap = Snap();
    EXPECT_EQ(snap.last_error, "server 503: busy");
    EXPECT_EQ(snap.last_checked_at_ms, now) << "the failed check's time";
    if (c.hydrated) {
      ASSERT_TRUE(snap.data);
      EXPECT_EQ(*snap.data, cached);
    } else {
      EXPECT_FALSE(snap.data);
    }
    EXPECT_TRUE(std::filesystem::exists(work + "/availability.bin")) << "the open leaves the file";
  }
  // A fresh sign-in deletes the cache and hydrates nothing.
  Run(ShutdownAvailability(h.handle()));
  SealSnapshotCache(work, cached, now);
  ScriptStatus(R"([{"status":503,"json":{"message":"busy"}}])");
  h.logs->Clear();
  ASSERT_TRUE(bridge->Call("subscription_bootstrap", R"({"freshLogin":true})").ok);
  EXPECT_FALSE(std::filesystem::exists(work + "/availability.bin"));
  EXPECT_FALSE(Snap().data);
  EXPECT_TRUE(Logged("bootstrap: hydrated availability snapshot from disk cache").empty());
}

}  // namespace
}  // namespace tamrix::subscription::testing
