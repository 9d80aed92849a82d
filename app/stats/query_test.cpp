#include "app/stats/query.h"

#include "app/headless/harness.h"
#include "app/json/writer.h"
#include "app/kernel_api/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tamrix::stats {
namespace {

using kernel_api::testing::TempDir;

constexpr int64_t kDay = 1'700'006'400;  // a UTC midnight (a Wednesday)
constexpr int64_t kHour = 3600;

class QueryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/stats.db";
  model::StatsStore store;
  void SetUp() override { ASSERT_TRUE(model::OpenStore(store, path).ok()); }
  void Put(StatsDim dim, int64_t bucket, std::string key, uint64_t up, uint64_t down) {
    Pending p;
    p[BucketKey{static_cast<uint8_t>(dim), bucket, std::move(key)}] = Usage{up, down};
    FlushPending(store, p);
  }
  void SetTopN(const std::string& v) {
    std::lock_guard lk(store.mu);
    ASSERT_TRUE(model::MetaSet(*store.conn, "list_top_n", v).ok());
  }
  StatsQueryResult Q(StatsDim dim, StatsRange r, int64_t now) {
    auto res = RunStatsQuery(store, dim, r, now);
    EXPECT_TRUE(res.ok()) << res.error();
    return res.ok() ? *res : StatsQueryResult{};
  }
};

TEST_F(QueryTest, WindowStartsExactlyAtSince) {
  for (int64_t h = -26; h <= 10; ++h) Put(StatsDim::App, kDay + h * kHour, "curl", 1, 2);
  // At 10:30 the bucket of 10:00 yesterday lies before since.
  auto at1030 = Q(StatsDim::App, StatsRange::Day, kDay + 10 * kHour + 1800);
  EXPECT_EQ(at1030.series.size(), 24u);
  EXPECT_EQ(at1030.series.front().bucket, kDay - 13 * kHour);
  EXPECT_EQ(at1030.total_up, 24u);
  auto at1000 = Q(StatsDim::App, StatsRange::Day, kDay + 10 * kHour);
  EXPECT_EQ(at1000.series.size(), 25u);
  // A bucket stamped in the future counts as well.
  Put(StatsDim::App, kDay + 100 * kHour, "later", 5, 5);
  EXPECT_EQ(Q(StatsDim::App, StatsRange::Day, kDay + 10 * kHour).total_up, 30u);
  // Daily domain buckets with "24h" at 10:30: only today's.
  Put(StatsDim::Domain, kDay - 86400, "a", 1, 1);
  Put(StatsDim::Domain, kDay, "a", 2, 2);
  EXPECT_EQ(Q(StatsDim::Domain, StatsRange::Day, kDay + 10 * kHour + 1800).total_up, 2u);
}

TEST_F(QueryTest, SeriesSteps) {
  for (int d = 0; d < 20; ++d) Put(StatsDim::Domain, kDay - d * 86400, "a", 1, 0);
  auto week = Q(StatsDim::Domain, StatsRange::Week, kDay + 1);
  for (const auto& p : week.series) EXPECT_EQ(p.bucket % 86400, 0);
  auto quarter = Q(StatsDim::Domain, StatsRange::Quarter, kDay + 1);
  ASSERT_FALSE(quarter.series.empty());
  for (const auto& p : quarter.series) {
    EXPECT_EQ(p.bucket % 604800, 0);
    EXPECT_EQ((p.bucket / 86400 + 4) % 7, 4);  // a Thursday: the epoch's weekday
  }
  uint64_t sum = 0;
  for (const auto& p : quarter.series) sum += p.up;
  EXPECT_EQ(sum, 20u);
}

TEST_F(QueryTest, RowsTopNThenReservedKeys) {
  for (int i = 0; i < 30; ++i) Put(StatsDim::Node, kDay, fmt::format("k{}", i), static_cast<uint64_t>(i), 0);
  Put(StatsDim::Node, kDay, "__other__", 1000, 0);
  Put(StatsDim::Node, kDay, "__unclassified__", 5, 0);
  Put(StatsDim::Node, kDay, "_single", 40, 0);
  Put(StatsDim::Node, kDay, "in__side", 0, 1);
  struct Case {
    std::optional<std::string> stored;
    size_t ordinary;
  } cases[] = {{std::nullopt, 15}, {"3", 5}, {"500", 32}, {"+20", 20}, {" 20", 15}, {"-1", 15}, {"x", 15}, {"", 15}};
  for (const auto& c : cases) {
    if (c.stored) SetTopN(*c.stored);
    auto r = Q(StatsDim::Node, StatsRange::Day, kDay + 60);
    ASSERT_EQ(r.rows.size(), c.ordinary + 2) << c.stored.value_or("<unset>");
    EXPECT_EQ(r.rows[0].key, "_single");
    EXPECT_EQ(r.rows[c.ordinary].key, "__other__");
    EXPECT_EQ(r.rows[c.ordinary + 1].key, "__unclassified__");
    EXPECT_EQ(r.unique_count, 32u);
    EXPECT_EQ(r.total_up, 435u + 1000 + 5 + 40);
  }
  EXPECT_EQ(StatsQueryJson(Q(StatsDim::Rule, StatsRange::Month, kDay)),
            R"({"totalUp":0,"totalDown":0,"uniqueCount":0,"rows":[],"series":[]})");
}

TEST_F(QueryTest, ClosedStoreAndStorageInfo) {
  model::StatsStore closed;
  auto r = RunStatsQuery(closed, StatsDim::Domain, StatsRange::Day, kDay);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(StatsQueryJson(*r), R"({"totalUp":0,"totalDown":0,"uniqueCount":0,"rows":[],"series":[]})");
  auto none = ReadStorageInfo(closed, dir.path() + "/absent.db");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(StorageInfoJson(*none), R"({"bytes":0,"oldestBucket":null,"path":")" + dir.path() +
                                        R"(/absent.db","pollIntervalSecs":2,"flushIntervalSecs":30,"listTopN":15})");
  auto empty = ReadStorageInfo(store, path);
  ASSERT_TRUE(empty.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(empty->bytes, static_cast<uint64_t>(st.st_size));
  EXPECT_FALSE(empty->oldest_bucket.has_value());
  Put(StatsDim::Rule, kDay - 5, "r", 1, 1);
  Put(StatsDim::Domain, kDay, "d", 1, 1);
  {
    std::lock_guard lk(store.mu);
    ASSERT_TRUE(model::MetaSet(*store.conn, "poll_interval_secs", "9").ok());
  }
  auto some = ReadStorageInfo(store, path);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->oldest_bucket, kDay - 5);
  EXPECT_EQ(some->poll_interval_secs, 9u);
}

TEST_F(QueryTest, DamagedDatabaseFailsTheCommand) {
  headless::Harness h;
  auto mgr = std::make_shared<StatsManager>(path, h.app().runtime().Executor(),
                                            kernel_api::ControlPipe{kernel_api::ControlPipeName(), dir.path(), {}});
  ASSERT_TRUE(OpenStatsStore(*mgr).ok());
  {
    std::lock_guard lk(mgr->store()->mu);
    ASSERT_TRUE(mgr->store()->conn->Exec("DROP TABLE usage_bucket").ok());
  }
  auto r = kernel_api::testing::RunTask(StatsQuery(h.handle(), mgr, StatsDim::Domain, StatsRange::Day));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "internal: stats store: no such table: usage_bucket");
  auto ok = kernel_api::testing::RunTask(StatsStorageInfo(h.handle(), mgr));
  ASSERT_FALSE(ok.ok());
}

}  // namespace
}  // namespace tamrix::stats
