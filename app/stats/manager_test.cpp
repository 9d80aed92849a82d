#include "app/stats/manager.h"

#include "app/kernel_api/test_support.h"
#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tamrix::stats {
namespace {

using kernel_api::testing::TempDir;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/stats.db";
  runtime::Runtime rt{2, 1};
  std::unique_ptr<StatsManager> mgr = NewManager();
  std::unique_ptr<StatsManager> NewManager() {
    return std::make_unique<StatsManager>(path, rt.Executor(),
                                          kernel_api::ControlPipe{kernel_api::ControlPipeName(), dir.path(), {}});
  }
  std::string Meta(const std::string& k) {
    std::lock_guard lk(mgr->store()->mu);
    auto v = model::MetaGet(*mgr->store()->conn, k);
    return v && *v ? **v : "<unset>";
  }
  void TearDown() override {
    mgr.reset();
    rt.Shutdown();
  }
};

TEST_F(ManagerTest, FirstRunCreatesNoFile) {
  StartStatsManager(*mgr);
  EXPECT_FALSE(StatsIsEnabled(*mgr));
  EXPECT_TRUE(StatsClear(*mgr).ok());
  EXPECT_TRUE(StatsSetEnabled(*mgr, false).ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(mgr->PollerRunning());
}

TEST_F(ManagerTest, SettersClampStoreAndOpen) {
  struct Case {
    AppResult<uint64_t> (*set)(StatsManager&, uint64_t);
    uint64_t arg, want;
    std::string key;
  } cases[] = {
      {StatsSetPollInterval, 0, 1, "poll_interval_secs"},    {StatsSetPollInterval, 61, 60, "poll_interval_secs"},
      {StatsSetFlushInterval, 1, 5, "flush_interval_secs"},  {StatsSetFlushInterval, 1000, 300, "flush_interval_secs"},
      {StatsSetTopN, 0, 5, "list_top_n"},                    {StatsSetTopN, 500, 100, "list_top_n"},
      {StatsSetTopN, 20, 20, "list_top_n"},
  };
  for (const auto& c : cases) {
    auto v = c.set(*mgr, c.arg);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.want) << c.key;
    EXPECT_EQ(Meta(c.key), std::to_string(c.want));
  }
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(mgr->PollerRunning());  // off: setters start nothing
}

TEST_F(ManagerTest, SwitchAndRestartPoller) {
  ASSERT_TRUE(StatsSetEnabled(*mgr, true).ok());
  EXPECT_TRUE(StatsIsEnabled(*mgr));
  EXPECT_TRUE(mgr->PollerRunning());
  ASSERT_TRUE(StatsSetEnabled(*mgr, true).ok());  // again: replaced
  EXPECT_TRUE(mgr->PollerRunning());
  ASSERT_TRUE(StatsClear(*mgr).ok());
  EXPECT_EQ(Meta("enabled"), "1");
  EXPECT_EQ(Meta("schema_version"), "1");
  EXPECT_TRUE(mgr->PollerRunning());
  ASSERT_TRUE(StatsSetEnabled(*mgr, false).ok());
  EXPECT_FALSE(mgr->PollerRunning());
  EXPECT_EQ(Meta("enabled"), "0");
  EXPECT_TRUE(mgr->StopPollerAndWait(std::chrono::seconds(2)));
}

TEST_F(ManagerTest, StartUpFollowsTheStoredSwitch) {
  struct Case {
    std::string stored;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(OpenStatsStore(*mgr).ok());
    {
      std::lock_guard lk(mgr->store()->mu);
      ASSERT_TRUE(model::MetaSet(*mgr->store()->conn, "enabled", c.stored).ok());
    }
    mgr = NewManager();  // the next run of the application
    StartStatsManager(*mgr);
    EXPECT_EQ(StatsIsEnabled(*mgr), c.on) << c.stored;
    EXPECT_EQ(mgr->PollerRunning(), c.on) << c.stored;
  }
}

}  // namespace
}  // namespace tamrix::stats
