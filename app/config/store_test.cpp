#include "app/config/store.h"

#include "app/config/codec.h"
#include "app/config/test_support.h"
#include "app/headless/harness.h"
#include "app/paths/paths.h"
#include "app/shell/xdg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <set>

namespace tamrix::config {
namespace {

namespace fs = std::filesystem;
using namespace config::testing;
using headless::Harness;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "VELTRANE_CONFIG_GENERAL_AUTOSTART",
                          "VELTRANE_CONFIG_GENERAL_SILENT", "VELTRANE_CONFIG_GENERAL_ADMINAUTOSTART"}) {
      unsetenv(v);
    }
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
  }
  std::string Dir() const { return h.DataHome() + "/org.tamrix.desktop"; }
  std::string Path() const { return Dir() + "/settings.json"; }
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  }
  Harness h;
};

// An application whose folders cannot be resolved (no HOME, no XDG folders).
AppHandle Unresolvable() {
  ShellServices s;
  s.paths = std::make_shared<XdgPathService>([](std::string_view) { return std::optional<std::string>(); }, "/x/t");
  return std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1),
                               std::vector<std::string>{"tamrix"});
}

TEST(SettingsPaths, TempAndBackupNames) {
  struct Case {
    const char* path;
    const char* tmp;
  } cases[] = {
      {"/d/settings.json", "/d/settings.json.tmp"},
      {"/d/settings", "/d/settings.json.tmp"},
      {"/d/a.b.json", "/d/a.b.json.tmp"},
      {"settings.json", "settings.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(TempPathFor(c.path), c.tmp);
  struct tm tm {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(mktime(&tm));
  EXPECT_EQ(BackupPathFor("/d/settings.json", t), "/d/settings.broken-20250102T030405.json");
  EXPECT_EQ(BackupPathFor("/d/settings.json", t, 2), "/d/settings.broken-20250102T030405-2.json");
  EXPECT_EQ(BackupPathFor("/d/settings", t), "/d/settings.broken-20250102T030405.json");
}

TEST_F(StoreTest, WriteReplacesTheFileWholeAndPrivately) {
  WriteFile(Path(), "old");
  Settings s = DefaultSettings();
  s.kelvan = boost::json::value{{"authCreds", "user:secret"}};
  ASSERT_TRUE(WriteSettings(Path(), s).ok());
  EXPECT_EQ(ReadFile(Path()), SettingsToFileText(s));
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the document holds credentials";
  EXPECT_FALSE(Exists(Path() + ".tmp"));
  // A left-over temporary file with a wide mode is narrowed, not trusted.
  WriteFile(Path() + ".tmp", "partial");
  chmod((Path() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteSettings(Path(), DefaultSettings()).ok());
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(Path()), SettingsToFileText(DefaultSettings()));
}

TEST_F(StoreTest, ReadOnlyTemporaryFileFailsAndLeavesTheTargetAlone) {
  WriteFile(Path(), "previous");
  WriteFile(Path() + ".tmp", "");
  chmod((Path() + ".tmp").c_str(), 0444);
  AsOrdinaryUser user;
  auto r = WriteSettings(Path(), DefaultSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().text(), "write settings tmp");
  EXPECT_EQ(r.error().Display(),
            "write settings tmp failed at " + Path() + ".tmp: Permission denied (os error 13)");
  EXPECT_EQ(ReadFile(Path()), "previous");
}

// A link in place of the temporary file is never written through: the
// credentials would land in its target and the link would become the file.
TEST_F(StoreTest, ALinkAtTheTemporaryNameIsRefused) {
  WriteFile(Path(), "previous");
  const std::string elsewhere = Dir() + "/elsewhere";
  fs::create_symlink(elsewhere, Path() + ".tmp");
  auto r = WriteSettings(Path(), DefaultSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "write settings tmp");
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_EQ(ReadFile(Path()), "previous");
}

TEST_F(StoreTest, FailedRenameRemovesTheTemporaryFile) {
  fs::create_directories(Path() + "/occupied");  // a non-empty directory where the file belongs
  auto r = WriteSettings(Path(), DefaultSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "rename settings tmp");
  EXPECT_EQ(r.error().path(), Path() + ".tmp");
  EXPECT_FALSE(Exists(Path() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(Path() + "/occupied"));
}

TEST_F(StoreTest, LoadFallsBackAndSetsCorruptFilesAside) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool defaults;                       // the defaults were returned
    const char* record;                  // the one record, "" for none
  } cases[] = {
      {std::nullopt, true, ""},
      {std::string(R"({"version":7,"sync":{"interval":"daily"}})"), false, ""},
      {std::string(R"({"version":7} {"version":8})"), true, "config: settings file is corrupt; backed up and using defaults"},
      {std::string(R"({"version":7}x)"), true, "config: settings file is corrupt; backed up and using defaults"},
      {std::string("\xEF\xBB\xBF{}"), true, "config: settings file is corrupt; backed up and using defaults"},
      {std::string(""), true, "config: settings file is corrupt; backed up and using defaults"},
      {std::string(R"({"sync":{},"sync":{}})"), true, "config: settings file is corrupt; backed up and using defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? *c.content : "(missing)");
    for (const auto& f : Files()) fs::remove(Dir() + "/" + f);
    if (c.content) WriteFile(Path(), *c.content);
    h.logs->Clear();
    auto loaded = LoadSettings(h.app(), now);
    ASSERT_TRUE(loaded.path.has_value());
    EXPECT_EQ(*loaded.path, Path());
    if (c.defaults) {
      EXPECT_EQ(loaded.settings, DefaultSettings());
    } else {
      EXPECT_EQ(loaded.settings.version, 7u);
      EXPECT_EQ(loaded.settings.sync.interval, SyncInterval::Daily);
    }
    auto recs = h.logs->Records();
    if (*c.record == '\0') {
      EXPECT_TRUE(recs.empty());
      EXPECT_EQ(Files(), c.content ? std::set<std::string>{"settings.json"} : std::set<std::string>{})
          << "nothing is written";
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.record);
    EXPECT_EQ(recs[0].target, "veltrane_lib::config");
    std::string backup = BackupPathFor(Path(), now);
    EXPECT_EQ(*recs[0].FieldValue("backup"), backup);
    EXPECT_FALSE(recs[0].FieldValue("error")->empty());
    EXPECT_FALSE(Exists(Path()));
    EXPECT_EQ(ReadFile(backup), *c.content);
  }
}

TEST_F(StoreTest, SameSecondBackupsNeverOverwriteEachOther) {
  const auto now = std::chrono::system_clock::now();
  for (const char* text : {"first broken", "second broken", "third broken"}) {
    WriteFile(Path(), text);
    LoadSettings(h.app(), now);
  }
  EXPECT_EQ(ReadFile(BackupPathFor(Path(), now, 1)), "first broken");
  EXPECT_EQ(ReadFile(BackupPathFor(Path(), now, 2)), "second broken");
  EXPECT_EQ(ReadFile(BackupPathFor(Path(), now, 3)), "third broken");
  auto recs = h.logs->WithMessage("config: settings file is corrupt; backed up and using defaults");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(*recs[2].FieldValue("backup"), BackupPathFor(Path(), now, 3));
}

TEST_F(StoreTest, LoadFailuresThatKeepTheFile) {
  // Unreadable: a directory where the file belongs is left as it is.
  fs::create_directory(Path());
  auto loaded = LoadSettings(h.app());
  EXPECT_EQ(loaded.settings, DefaultSettings());
  auto recs = h.logs->WithMessage("config: read failed; using defaults");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("error"), "Is a directory (os error 21)");
  EXPECT_EQ(*recs[0].FieldValue("path"), Path());
  EXPECT_TRUE(fs::is_directory(Path()));
  fs::remove(Path());

  h.logs->Clear();
  auto none = LoadSettings(*Unresolvable());
  EXPECT_FALSE(none.path.has_value());
  EXPECT_EQ(none.settings, DefaultSettings());
  recs = h.logs->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "config: failed to resolve settings path; using defaults");
  EXPECT_EQ(*recs[0].FieldValue("error"), "path resolution failed: could not determine the home directory");
}

TEST_F(StoreTest, LegacySyncSettingsMigration) {
  struct Case {
    const char* settings;            // nullptr: no settings.json
    const char* legacy;              // the legacy file's content
    SyncInterval want;               // interval afterwards
    bool written;                    // settings.json written by the migration
    bool legacy_left;                // the legacy file is still there
    const char* record;              // the one record
  } cases[] = {
      {nullptr, R"({"interval":"hourly"})", SyncInterval::Hourly, true, false,
       "config: migrated legacy sync-settings.json into settings.sync"},
      {nullptr, R"({"interval":"six-hourly"})", SyncInterval::SixHourly, false, false,
       "config: migrated legacy sync-settings.json into settings.sync"},
      {R"({"sync":{"interval":"six-hourly"}})", R"({"interval":"manual"})", SyncInterval::Manual, true, false,
       "config: migrated legacy sync-settings.json into settings.sync"},
      {R"({"sync":{"interval":"daily"}})", R"({"interval":"hourly"})", SyncInterval::Daily, false, false,
       "config: settings.sync already populated; deleting legacy file without migration"},
      {nullptr, R"({"interval":"hourly"} {})", SyncInterval::SixHourly, false, false,
       "config: legacy sync-settings corrupt; removing without migration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy);
    for (const auto& f : Files()) fs::remove(Dir() + "/" + f);
    if (c.settings) WriteFile(Path(), c.settings);
    WriteFile(Dir() + "/sync-settings.json", c.legacy);
    auto loaded = LoadSettings(h.app());
    h.logs->Clear();
    MigrateLegacySyncSettings(h.app(), *loaded.path, loaded.settings);
    EXPECT_EQ(loaded.settings.sync.interval, c.want);
    EXPECT_EQ(Exists(Dir() + "/sync-settings.json"), c.legacy_left);
    if (c.written) {
      Settings want = c.settings ? *DeserializeSettings(c.settings) : DefaultSettings();
      want.sync.interval = c.want;
      EXPECT_EQ(ReadFile(Path()), SettingsToFileText(want));
    } else {
      EXPECT_EQ(Exists(Path()), c.settings != nullptr);
      if (c.settings) {
        EXPECT_EQ(ReadFile(Path()), c.settings);
      }
    }
    auto recs = h.logs->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.record);
  }
}

TEST_F(StoreTest, UnreadableLegacyFileStaysForTheNextStart) {
  fs::create_directory(Dir() + "/sync-settings.json");
  Settings s = DefaultSettings();
  MigrateLegacySyncSettings(h.app(), Path(), s);
  auto recs = h.logs->WithMessage("config: legacy sync-settings unreadable; leaving in place");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_TRUE(Exists(Dir() + "/sync-settings.json"));
  EXPECT_FALSE(Exists(Path()));
}

TEST_F(StoreTest, SmallWritersWriteOnlyChanges) {
  auto state = std::make_shared<SettingsState>();
  state->doc = DefaultSettings();
  // Not registered yet.
  auto r = SaveProxyGroupsCache(h.app(), {"a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "internal: settings state unavailable");
  h.app().state().Manage(state);

  struct Step {
    std::function<AppResult<void>()> call;
    bool writes;
  } steps[] = {
      {[&] { return SaveProxyGroupsCache(h.app(), {}); }, false},
      {[&] { return SaveProxyGroupsCache(h.app(), {"Proxy", "Auto"}); }, true},
      {[&] { return SaveProxyGroupsCache(h.app(), {"Proxy", "Auto"}); }, false},
      {[&] { return SaveProxyGroupsCache(h.app(), {"Auto", "Proxy"}); }, true},
      {[&] { return SaveDnsOrigin(h.app(), std::nullopt); }, false},
      {[&] { return SaveDnsOrigin(h.app(), std::string("eth0=1.1.1.1")); }, true},
      {[&] { return SaveDnsOrigin(h.app(), std::string("eth0=1.1.1.1")); }, false},
      {[&] { return SaveDnsOrigin(h.app(), std::nullopt); }, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    fs::remove(Path());
    ASSERT_TRUE(steps[i].call().ok());
    EXPECT_EQ(Exists(Path()), steps[i].writes);
    if (steps[i].writes) {
      EXPECT_EQ(ReadFile(Path()), SettingsToFileText(state->doc));
    }
  }
  EXPECT_EQ(state->doc.last_known_proxy_groups, (std::vector<std::string>{"Auto", "Proxy"}));
  EXPECT_FALSE(state->doc.dns_origin.has_value());

  // A failed write changes neither the document nor the file, and is logged.
  fs::create_directories(Path() + ".tmp/x");
  WriteFile(Path(), "kept");
  r = SaveDnsOrigin(h.app(), std::string("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "write settings tmp");
  EXPECT_FALSE(state->doc.dns_origin.has_value());
  EXPECT_EQ(ReadFile(Path()), "kept");
  auto recs = h.logs->WithMessage("config: settings write failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("op"), "dns_origin");
  EXPECT_EQ(recs[0].fields[0].first, "op");
  EXPECT_EQ(*recs[0].FieldValue("error"), r.error().Display());
}

}  // namespace
}  // namespace tamrix::config
