#include "app/stats/model/store.h"

#include "app/kernel_api/test_support.h"
#include "app/logging/log.h"
#include "app/stats/model/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace tamrix::stats::model {
namespace {

using kernel_api::testing::TempDir;

using testing::Sqlite3;

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/stats.db";
  StatsStore store;
  Db& Open() {
    auto r = OpenStore(store, path);
    EXPECT_TRUE(r.ok()) << r.error();
    return *store.conn;
  }
};

TEST_F(StoreTest, CreatesTablesPrivatelyInWal) {
  Db& db = Open();
  ASSERT_TRUE(MetaSet(db, "enabled", "1").ok());
  std::string schema = Sqlite3(path, ".schema usage_bucket");
  EXPECT_NE(schema.find("PRIMARY KEY (dim, bucket, key)"), std::string::npos) << schema;
  EXPECT_NE(schema.find("WITHOUT ROWID"), std::string::npos) << schema;
  EXPECT_EQ(Sqlite3(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Sqlite3(path, "SELECT k, v FROM meta ORDER BY k"), "enabled|1\nschema_version|1\n");
  for (std::string f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Opening again is a no-op.
  EXPECT_TRUE(OpenStore(store, path).ok());
}

TEST_F(StoreTest, SchemaVersionRepairedOnlyWhenNotPositive) {
  struct Case {
    std::string stored, after;
  } cases[] = {{"7", "7"}, {"0", "1"}, {"-3", "1"}, {"abc", "1"}, {"", "1"}, {"1", "1"}};
  for (const auto& c : cases) {
    {
      StatsStore s;
      ASSERT_TRUE(OpenStore(s, path).ok());
      ASSERT_TRUE(MetaSet(*s.conn, "schema_version", c.stored).ok());
      ASSERT_TRUE(MetaSet(*s.conn, "schema_version", c.stored).ok());  // twice: one row
    }
    StatsStore again;
    ASSERT_TRUE(OpenStore(again, path).ok());
    EXPECT_EQ(*MetaGet(*again.conn, "schema_version").value(), c.after) << c.stored;
    EXPECT_EQ(Sqlite3(path, "SELECT COUNT(*) FROM meta WHERE k='schema_version'"), "1\n");
  }
}

TEST_F(StoreTest, OpenFailureLeavesStoreClosed) {
  StatsStore s;
  auto r = OpenStore(s, dir.path() + "/missing-dir/stats.db");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(s.conn);
  EXPECT_NE(r.error().find("unable to open database file"), std::string::npos) << r.error();
  std::FILE* f = std::fopen((dir.path() + "/junk.db").c_str(), "w");
  std::fputs("this is not a database file at all, not even close, padding padding padding", f);
  std::fclose(f);
  auto junk = OpenStore(s, dir.path() + "/junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "file is not a database");
  EXPECT_FALSE(s.conn);
}

TEST_F(StoreTest, StoredSettingsDecodeAndBound) {
  Db& db = Open();
  Env unset("VELTRANE_CONFIG_STATS_POLL_INTERVAL_SECS", nullptr);
  struct Case {
    const SettingSpec* spec;
    std::optional<std::string> stored;
    uint64_t want;
  } cases[] = {
      {&kPollInterval, std::nullopt, 2}, {&kPollInterval, "0", 1},      {&kPollInterval, "75", 60},
      {&kPollInterval, "+30", 30},       {&kPollInterval, " 30", 2},    {&kPollInterval, "-3", 2},
      {&kPollInterval, "3.0", 2},        {&kPollInterval, "99999999999999999999", 2},
      {&kPollInterval, "+", 2},          {&kFlushInterval, "1", 5},     {&kFlushInterval, "301", 300},
      {&kListTopN, "4", 5},              {&kListTopN, "1000", 100},     {&kListTopN, "+20", 20},
      {&kListTopN, "3", 5},              {&kListTopN, "500", 100},      {&kListTopN, "", 15},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(MetaSet(db, c.spec->key, *c.stored).ok());
    }
    auto v = ReadSetting(db, *c.spec);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.want) << c.spec->key << " " << c.stored.value_or("<unset>");
  }
  // A valid stored value wins over the environment.
  Env env("VELTRANE_CONFIG_STATS_POLL_INTERVAL_SECS", "20");
  ASSERT_TRUE(MetaSet(db, "poll_interval_secs", "10").ok());
  EXPECT_EQ(*ReadSetting(db, kPollInterval), 10u);
  ASSERT_TRUE(MetaSet(db, "poll_interval_secs", "x").ok());
  EXPECT_EQ(*ReadSetting(db, kPollInterval), 20u);
}

TEST(StatsEnvDefaults, TrimBoundAndWarn) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetSink(sink);
  struct Case {
    const SettingSpec* spec;
    std::optional<std::string> env;
    uint64_t want;
    bool warns;
  } cases[] = {
      {&kPollInterval, std::nullopt, 2, false},  {&kFlushInterval, std::nullopt, 30, false},
      {&kListTopN, std::nullopt, 15, false},     {&kRetentionDays, std::nullopt, 90, false},
      {&kPollInterval, " 15\t", 15, false},      {&kPollInterval, "", 2, false},
      {&kPollInterval, "   ", 2, false},         {&kPollInterval, "fast", 2, true},
      {&kFlushInterval, "2", 5, false},          {&kFlushInterval, "1000", 300, false},
      {&kListTopN, "1", 5, false},               {&kRetentionDays, "0", 1, false},
      {&kRetentionDays, "99999", 3650, false},   {&kRetentionDays, "+30", 30, false},
      {&kRetentionDays, "-1", 90, true},
  };
  for (const auto& c : cases) {
    sink->Clear();
    std::string name = "VELTRANE_CONFIG_STATS_" + std::string(c.spec->suffix);
    Env env(name.c_str(), c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(DefaultSetting(*c.spec), c.want) << name << "=" << c.env.value_or("<unset>");
    auto warned = sink->WithMessage("invalid stats env default; keeping fallback");
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << name;
    if (c.warns) {
      EXPECT_EQ(warned[0].target, "veltrane_lib::stats::model");
      EXPECT_EQ(*warned[0].FieldValue("key"), name);
      EXPECT_EQ(*warned[0].FieldValue("value"), *c.env);
    }
  }
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace tamrix::stats::model
