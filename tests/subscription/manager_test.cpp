// The sync manager's worker on an injected clock, and the commands that
// drive it, against the fake provider service and a scripted engine.
#include "app/config/store.h"
#include "app/subscription/manager.h"
#include "tests/subscription/sync_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace tamrix::subscription {
namespace {

using namespace std::chrono_literals;
using kernel::testing::ReadFile;
using kernel::testing::WaitUntil;

class Manager : public testing::SyncFixture {
 public:
  void SetUp() override {
    SyncFixture::SetUp();
    manager->clock = clock;
  }
  void TearDown() override {
    Run(StopWorker(*manager));
    SyncFixture::TearDown();
  }
  void SetInterval(config::SyncInterval i) {
    Run([](std::shared_ptr<SyncManager> m, config::SyncInterval i) -> asio::awaitable<bool> {
      auto permit = co_await m->shared()->state_lock.Write();
      m->shared()->state.interval = i;
      co_return true;
    }(manager, i));
  }
  void Start() { Run(EnsureStarted(h.handle(), manager)); }
  // The worker is asleep on its timer (again) after n requests in all.
  void AsleepAfter(size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return SubscribeRequests() >= n; }));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    ASSERT_TRUE(WaitUntil([&] { return !Snap().is_syncing; }));
    EXPECT_EQ(SubscribeRequests(), n);
  }
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

TEST_F(Manager, ManualWaitsAYearAndRunsNothingThen) {
  SetInterval(config::SyncInterval::Manual);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(31'536'000 - 1));
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleepers(1));  // armed anew
  clock->Advance(std::chrono::seconds(31'536'000));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(SubscribeRequests(), 0u);
  // Requests still run.
  auto r = Run(ConfigSync(h.handle(), manager));
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(SubscribeRequests(), 1u);
}

TEST_F(Manager, ThePeriodCountsFromTheEndOfEachRun) {
  SetInterval(config::SyncInterval::Hourly);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(3599s);
  clock->Advance(1s);
  AsleepAfter(1);
  EXPECT_EQ(Snap().last_synced_from, SyncTrigger::IntervalTimer);
  clock->Advance(1800s);
  auto r = Run(ConfigSync(h.handle(), manager));  // through the worker
  ASSERT_TRUE(r.ok());
  AsleepAfter(2);
  EXPECT_EQ(Snap().last_synced_from, SyncTrigger::Manual);
  clock->Advance(1800s);  // an hour after the timer run, half an hour after the manual one
  clock->Advance(1799s);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(SubscribeRequests(), 2u);
  clock->Advance(1s);
  AsleepAfter(3);
}

TEST_F(Manager, TenRequestsDuringARunGiveEightMore) {
  SetInterval(config::SyncInterval::Hourly);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto held = manager->SyncLock().TryLock();  // the run stops before its write
  ASSERT_TRUE(held);
  clock->Advance(3600s);
  ASSERT_TRUE(WaitUntil([&] { return SubscribeRequests() == 1; }));
  for (int i = 0; i < 10; ++i) Run(RequestSync(h.handle(), SyncTrigger::AvailabilityRestored));
  held->Release();
  AsleepAfter(9);
  EXPECT_EQ(Snap().last_synced_from, SyncTrigger::AvailabilityRestored);
}

TEST_F(Manager, ConfigSyncInPlaceThroughTheWorkerOrStopped) {
  // No worker: the command runs the sync itself.
  auto in_place = Run(ConfigSync(h.handle(), manager));
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(*in_place, Snap().ToJson());
  EXPECT_EQ(SubscribeRequests(), 1u);
  // A failed run is the command's error.
  Script(R"([{"status":500,"json":{"message":"boom"}}])");
  auto failed = Run(ConfigSync(h.handle(), manager));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Display(), "internal: server 500: boom");
  // A worker that goes away while the request waits: "sync manager stopped".
  SetInterval(config::SyncInterval::Hourly);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto held = manager->SyncLock().TryLock();
  ASSERT_TRUE(held);
  clock->Advance(3600s);
  ASSERT_TRUE(WaitUntil([&] { return SubscribeRequests() == 3; }));
  auto waiting = std::async(std::launch::async, [&] { return Run(ConfigSync(h.handle(), manager)); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  manager->worker->task.Abort();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Display(), "internal: sync manager stopped");
  held->Release();
}

TEST_F(Manager, SetIntervalPersistsRestartsAndAnnounces) {
  ASSERT_TRUE(paths::CreateDirAll(*paths::AppDataDir(h.app())).ok());
  auto answer = h.Call("config_set_interval", R"({"interval":{"daily":null}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find("\"interval\":\"daily\""), std::string::npos) << answer.json;
  EXPECT_EQ(settings->doc.sync.interval, config::SyncInterval::Daily);
  EXPECT_NE(ReadFile(*config::SettingsPath(h.app())).find("\"daily\""), std::string::npos);
  EXPECT_EQ(LastPayload("config:settings-changed"), Snap().ToJson());
  // The new worker's first timer run comes a full day after it started.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(86'399s);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(SubscribeRequests(), 0u);
  clock->Advance(1s);
  AsleepAfter(1);
  // A word that names no interval changes nothing.
  for (const char* bad : {R"({"interval":"weekly"})", R"({"interval":3})", R"({"interval":{"daily":1}})"}) {
    auto refused = h.Call("config_set_interval", bad);
    EXPECT_FALSE(refused.ok) << bad;
  }
  EXPECT_EQ(Snap().interval, config::SyncInterval::Daily);
}

// A run that throws (here: the service origin cannot be read while the
// merge gathers its inputs) is recorded as a failed run, and the worker
// sleeps and runs again.
TEST_F(Manager, ARunThatThrowsFailsAndTheWorkerGoesOn) {
  SetInterval(config::SyncInterval::Hourly);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  PanelOrigin().unreadable = true;
  clock->Advance(3600s);
  AsleepAfter(1);
  EXPECT_EQ(Snap().last_error, "sync run failed: origin unreadable");
  EXPECT_EQ(h.logs->WithMessage("sync-manager: run failed").size(), 1u);
  PanelOrigin().unreadable = false;
  clock->Advance(3600s);
  AsleepAfter(2);
  EXPECT_EQ(Snap().last_error, std::nullopt);
  EXPECT_TRUE(Snap().has_yaml);
}

TEST_F(Manager, ShutdownDrainsEmptiesAndRemoves) {
  SetInterval(config::SyncInterval::Hourly);
  Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto held = manager->SyncLock().TryLock();
  ASSERT_TRUE(held);
  clock->Advance(3600s);
  ASSERT_TRUE(WaitUntil([&] { return SubscribeRequests() == 1; }));
  for (int i = 0; i < 3; ++i) Run(RequestSync(h.handle(), SyncTrigger::AvailabilityRestored));
  auto down = std::async(std::launch::async, [&] { return h.Call("config_shutdown"); });
  held->Release();
  auto answer = down.get();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(SubscribeRequests(), 4u);  // every queued request ran first
  EXPECT_FALSE(manager->worker);
  EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml"));
  EXPECT_EQ(Snap().ToJson(),
            R"({"has_yaml":false,"last_synced_at_ms":null,"last_synced_from":null,"last_error":null,"interval":"hourly","is_syncing":false})");
  EXPECT_EQ(h.logs->WithMessage("sync-manager: shutting down (sender dropped)").size(), 1u);
}

}  // namespace
}  // namespace tamrix::subscription
