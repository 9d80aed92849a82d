#include "app/session_store/store.h"

#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrix::session_store {
namespace {

namespace fs = std::filesystem;

const Session kOld{"old-acc", 100, "old-ref", 200};
const Session kNew{"new-acc", 300, "new-ref", 400};

// In-memory credentials whose operations can be made to fail.
struct Creds {
  std::optional<Session> s;
  std::optional<std::string> b;
  bool fail_s_save = false, fail_s_clear = false, fail_b_get = false;
};

class FakeBackend : public SessionBackend {
 public:
  explicit FakeBackend(Creds& c) : c_(c) {}
  AppResult<std::optional<Session>> Load() override { return c_.s; }
  AppResult<void> Save(const Session& s) override {
    if (c_.fail_s_save) return Fail(AppError::SessionStore("set: refused"));
    c_.s = s;
    return {};
  }
  AppResult<void> Clear() override {
    if (c_.fail_s_clear) return Fail(AppError::SessionStore("delete: refused"));
    c_.s.reset();
    return {};
  }

 private:
  Creds& c_;
};

class FakeBind : public SessionBindStore {
 public:
  explicit FakeBind(Creds& c) : c_(c) {}
  AppResult<std::optional<std::string>> Get() override {
    if (c_.fail_b_get) return Fail(AppError::SessionStore("bind get: refused"));
    return c_.b;
  }
  AppResult<void> Set(const std::string& n) override {
    c_.b = n;
    return {};
  }
  AppResult<void> Delete() override {
    c_.b.reset();
    return {};
  }

 private:
  Creds& c_;
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tamrix-store-XXXXXX";
    root = mkdtemp(t);
    marker = root + "/app/session.bind";
    log::SetFilter("trace");
    log::SetSink(logs);
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetFilter("info");
    fs::remove_all(root);
  }
  SessionStore Make() { return SessionStore(marker, std::make_shared<FakeBackend>(c), std::make_unique<FakeBind>(c)); }
  void WriteMarker(const std::string& text) {
    fs::create_directories(root + "/app");
    std::ofstream(marker, std::ios::binary) << text;
  }
  std::string ReadMarker() {
    std::ifstream in(marker, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Dropped() { return logs->WithMessage("session_store: app-data marker missing/mismatched; dropping keyring session").size(); }

  std::string root, marker;
  Creds c;
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
};

const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST_F(Store, LoadFollowsTheBinding) {
  struct Case {
    const char* what;
    std::optional<Session> s;
    std::optional<std::string> b;
    std::optional<std::string> m;  // marker content; none: no file
    bool gives;
    bool dropped;
  } cases[] = {
      {"empty, whatever B and M hold", std::nullopt, kNonce, "other", false, false},
      {"unbound, marker missing", kOld, std::nullopt, std::nullopt, true, false},
      {"unbound, marker holds anything", kOld, std::nullopt, "anything", true, false},
      {"bound", kOld, kNonce, kNonce, true, false},
      {"bound, line end and blanks around the marker", kOld, kNonce, "  " + kNonce + "\n", true, false},
      {"marker missing", kOld, kNonce, std::nullopt, false, true},
      {"marker empty", kOld, kNonce, "", false, true},
      {"marker blank", kOld, kNonce, " \n\t", false, true},
      {"marker not UTF-8", kOld, kNonce, "\xff" + kNonce, false, true},
      {"marker different", kOld, kNonce, "fedcba9876543210fedcba9876543210", false, true},
  };
  for (const auto& k : cases) {
    c = Creds{k.s, k.b};
    fs::remove_all(root + "/app");
    if (k.m) WriteMarker(*k.m);
    logs->Clear();
    auto store = Make();
    auto r = store.Load();
    ASSERT_TRUE(r.ok()) << k.what;
    EXPECT_EQ(r->has_value(), k.gives) << k.what;
    if (k.gives) {
      EXPECT_EQ(**r, kOld) << k.what;
    }
    EXPECT_EQ(Dropped(), k.dropped ? 1u : 0u) << k.what;
    if (k.dropped) {
      // Moved to empty: all three gone, and a second load is quiet.
      EXPECT_FALSE(c.s || c.b || fs::exists(marker)) << k.what;
      logs->Clear();
      auto again = store.Load();
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(again->has_value());
      EXPECT_EQ(Dropped(), 0u);
    }
  }
}

TEST_F(Store, SaveBindsAndKeepsTheBinding) {
  auto store = Make();
  // From empty, with the marker's directory missing: it is created.
  ASSERT_TRUE(store.Save(kOld).ok());
  std::string nonce = ReadMarker();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.b, nonce);
  EXPECT_EQ(c.s, kOld);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Bound: only the record is written again.
  ASSERT_TRUE(store.Save(kNew).ok());
  EXPECT_EQ(ReadMarker(), nonce);
  EXPECT_EQ(c.b, nonce);
  EXPECT_EQ(c.s, kNew);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, kNew);
}

TEST_F(Store, SaveFromUnboundKeepsTheOldRecordUntilOverwritten) {
  c = Creds{kOld, std::nullopt};
  WriteMarker("stale");
  ::chmod(marker.c_str(), 0644);
  c.fail_s_clear = true;  // would fail if Save deleted first
  ASSERT_TRUE(Make().Save(kNew).ok());
  EXPECT_EQ(c.s, kNew);
  EXPECT_EQ(ReadMarker(), *c.b);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a wider marker is replaced, not kept";
}

TEST_F(Store, SaveOverABrokenBindingClearsFirst) {
  c = Creds{kOld, kNonce};
  ASSERT_TRUE(Make().Save(kNew).ok());
  EXPECT_NE(*c.b, kNonce);
  EXPECT_EQ(ReadMarker(), *c.b);
  EXPECT_EQ(c.s, kNew);

  // A deletion that fails stops everything.
  c = Creds{kOld, kNonce};
  c.fail_s_clear = true;
  fs::remove(marker);
  auto r = Make().Save(kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "session store: delete: refused");
  EXPECT_EQ(c.s, kOld);
  EXPECT_EQ(c.b, kNonce);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Store, AnUnreadableMarkerFailsAndDeletesNothing) {
  fs::create_directories(marker);  // a directory where the file should be
  c = Creds{kOld, kNonce};
  auto store = Make();
  auto load = store.Load();
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().Display(), "read session marker failed at " + marker + ": Is a directory (os error 21)");
  auto save = store.Save(kNew);
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error().Display(), load.error().Display());
  EXPECT_EQ(c.s, kOld);
  EXPECT_EQ(c.b, kNonce);
  // Without a bind credential the marker is never read.
  c.b.reset();
  EXPECT_TRUE(store.Load().ok());
}

TEST_F(Store, AFailedRecordWriteKeepsTheNewBinding) {
  c.fail_s_save = true;
  auto r = Make().Save(kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "session store: set: refused");
  ASSERT_TRUE(c.b);
  EXPECT_EQ(ReadMarker(), *c.b);
  EXPECT_FALSE(c.s);
}

TEST_F(Store, Clear) {
  // Nothing stored: leftovers go.
  c = Creds{std::nullopt, kNonce};
  WriteMarker(kNonce);
  ASSERT_TRUE(Make().Clear().ok());
  EXPECT_FALSE(c.b || fs::exists(marker));
  // A failed deletion still removes the marker and keeps B; the next load
  // finds the binding broken.
  c = Creds{kOld, kNonce};
  c.fail_s_clear = true;
  WriteMarker(kNonce);
  auto store = Make();
  auto r = store.Clear();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "session store: delete: refused");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(c.b, kNonce);
  c.fail_s_clear = false;
  auto load = store.Load();
  ASSERT_TRUE(load.ok());
  EXPECT_FALSE(load->has_value());
  EXPECT_EQ(Dropped(), 1u);
}

TEST_F(Store, LegacyMigration) {
  std::string legacy = LegacySessionPath(root);
  EXPECT_EQ(legacy, root + "/session.json");
  auto store = Make();
  auto warns = [&](std::string_view m) { return logs->WithMessage(m).size(); };

  // No file: nothing, not even a log.
  ASSERT_TRUE(MigrateLegacySession(store, legacy).ok());
  EXPECT_TRUE(logs->Records().empty());

  // Unreadable: stays.
  fs::create_directories(legacy);
  ASSERT_TRUE(MigrateLegacySession(store, legacy).ok());
  EXPECT_EQ(warns("session_store: legacy file unreadable; leaving in place"), 1u);
  EXPECT_TRUE(fs::exists(legacy));
  fs::remove(legacy);

  // Corrupt: removed, and the log names no value.
  std::ofstream(legacy) << R"({"access_token":"leaked-token","access_expired_ts":"x"})";
  ASSERT_TRUE(MigrateLegacySession(store, legacy).ok());
  auto corrupt = logs->WithMessage("session_store: legacy file corrupt; removing without migration");
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(corrupt[0].FieldValue("error")->find("leaked-token"), std::string::npos);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(c.s);

  // A failing store keeps the file for the next start.
  std::ofstream(legacy) << SessionToJson(kOld);
  c.fail_s_save = true;
  auto failed = MigrateLegacySession(store, legacy);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Display(), "session store: set: refused");
  EXPECT_TRUE(fs::exists(legacy));
  c.fail_s_save = false;

  // Migrated.
  ASSERT_TRUE(MigrateLegacySession(store, legacy).ok());
  EXPECT_EQ(c.s, kOld);
  EXPECT_EQ(ReadMarker(), *c.b);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(warns("session_store: migrated legacy session.json into store"), 1u);

  // Already populated: the file goes, the stored record stays.
  std::ofstream(legacy) << SessionToJson(kNew);
  ASSERT_TRUE(MigrateLegacySession(store, legacy).ok());
  EXPECT_EQ(c.s, kOld);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(warns("session_store: store already populated; deleting legacy file without migration"), 1u);
}

TEST(SessionServiceName, FromTheEnvironment) {
  unsetenv("VELTRANE_APP_NAME");
  EXPECT_EQ(SessionServiceName(), "Veltrane");
  setenv("VELTRANE_APP_NAME", "Other", 1);
  EXPECT_EQ(SessionServiceName(), "Other");
  setenv("VELTRANE_APP_NAME", "", 1);
  EXPECT_EQ(SessionServiceName(), "");
  setenv("VELTRANE_APP_NAME", "bad\xff", 1);
  EXPECT_EQ(SessionServiceName(), "Veltrane");
  unsetenv("VELTRANE_APP_NAME");
}

}  // namespace
}  // namespace tamrix::session_store
