// The session commands and store under a private gnome-keyring (started by
// with-keyring.sh), with secret-tool as the independent reader and writer.
// The NoBus, Locked and NewKeyring suites run in registrations of their own.
#include "tests/accounts/accounts_support.h"

#include "app/commands/dispatcher.h"
#include "app/commands/table.h"
#include "app/logging/log.h"
#include "app/session_store/keyring.h"

#include <libsecret/secret.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace tamrix::testing {
namespace {

namespace fs = std::filesystem;
using headless::Harness;

const Session kA{"acc-A", 1700000000, "ref-A", 1702592000};
const Session kB{"acc-B", 1700003600, "ref-B", 1702595600};
const std::string kNonce = "00112233445566778899aabbccddeeff";

std::string SetArgs(const Session& s) { return "{\"session\":" + session_store::SessionToJson(s) + "}"; }

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VELTRANE_APP_NAME");
    for (auto svc : {"Veltrane", "Other"}) {
      for (auto acct : {"session", "session-bind"}) ClearWithSecretTool(svc, acct);
    }
    data = AppData(h);
    marker = data + "/session.bind";
  }
  void TearDown() override { unsetenv("VELTRANE_APP_NAME"); }
  void Build() { ASSERT_TRUE(session::SetupSessionStore(h.app()).ok()); }
  std::string Get() {
    auto a = h.Call("session_get");
    return a.ok ? a.json : "rejected " + a.json;
  }

  Harness h;
  std::string data, marker;
};

TEST_F(KeyringSession, SetStoresTheCompactRecordWhereSecretToolFindsIt) {
  Build();
  auto a = h.Call("session_set", SetArgs(kA));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(Lookup("Veltrane", "session"), session_store::SessionToJson(kA));
  // Bound: the marker and the bind credential hold the same nonce.
  std::string nonce = ReadText(marker);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(Lookup("Veltrane", "session-bind"), nonce);
  auto items = Tool({"secret-tool", "search", "--all", "service", "Veltrane", "account", "session"});
  EXPECT_NE(items.out.find("label = session.Veltrane"), std::string::npos) << items.out;
  EXPECT_EQ(Get(), session_store::SessionToJson(kA));
  // A second save reuses the binding.
  ASSERT_TRUE(h.Call("session_set", SetArgs(kB)).ok);
  EXPECT_EQ(ReadText(marker), nonce);
  EXPECT_EQ(Get(), session_store::SessionToJson(kB));
  ASSERT_TRUE(h.Call("session_clear").ok);
  EXPECT_EQ(Get(), "null");
  EXPECT_EQ(Lookup("Veltrane", "session"), "<none>");
  EXPECT_EQ(Lookup("Veltrane", "session-bind"), "<none>");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(KeyringSession, LoadFollowsTheBinding) {
  Build();
  const std::string a = session_store::SessionToJson(kA);
  struct Case {
    const char* what;
    bool s, b;
    std::optional<std::string> m;
    bool gives;
  } cases[] = {
      {"empty", false, true, kNonce, false},
      {"unbound without a marker", true, false, std::nullopt, true},
      {"unbound with any marker", true, false, "whatever", true},
      {"bound", true, true, kNonce, true},
      {"bound, marker with a line end", true, true, kNonce + "\n", true},
      {"broken: marker missing", true, true, std::nullopt, false},
      {"broken: marker different", true, true, "ffeeddccbbaa99887766554433221100", false},
  };
  for (const auto& c : cases) {
    ClearWithSecretTool("Veltrane", "session");
    ClearWithSecretTool("Veltrane", "session-bind");
    fs::remove(marker);
    if (c.s) StoreWithSecretTool("Veltrane", "session", a);
    if (c.b) StoreWithSecretTool("Veltrane", "session-bind", kNonce);
    if (c.m) std::ofstream(marker) << *c.m;
    EXPECT_EQ(Get(), c.gives ? a : "null") << c.what;
    bool broken = c.s && c.b && !c.gives;
    if (broken) {
      EXPECT_EQ(Lookup("Veltrane", "session"), "<none>") << c.what;
      EXPECT_EQ(Lookup("Veltrane", "session-bind"), "<none>") << c.what;
      EXPECT_FALSE(fs::exists(marker)) << c.what;
    } else {
      EXPECT_EQ(Lookup("Veltrane", "session"), c.s ? a : "<none>") << c.what;
    }
  }
}

TEST_F(KeyringSession, ACorruptItemGivesNoSessionAndStaysUntilTheNextSave) {
  Build();
  const std::string corrupt = R"({"access_token":"leaked-secret","access_expired_ts":"soon"})";
  StoreWithSecretTool("Veltrane", "session", corrupt);
  EXPECT_EQ(Get(), "null");
  auto logged = h.logs->WithMessage("session_store: corrupt blob in keyring; treating as no session");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(*logged[0].FieldValue("error"), "invalid type: string, expected i64 at line 1 column 58");
  EXPECT_EQ(Lookup("Veltrane", "session"), corrupt);
  // The next save replaces the other program's item: one item remains.
  ASSERT_TRUE(h.Call("session_set", SetArgs(kA)).ok);
  EXPECT_EQ(Get(), session_store::SessionToJson(kA));
  auto items = Tool({"secret-tool", "search", "--all", "service", "Veltrane", "account", "session"});
  size_t count = 0;
  for (size_t p = items.out.find("secret = "); p != std::string::npos; p = items.out.find("secret = ", p + 1)) ++count;
  EXPECT_EQ(count, 1u) << items.out;
}

TEST_F(KeyringSession, TheServiceNameComesFromTheEnvironment) {
  setenv("VELTRANE_APP_NAME", "Other", 1);
  Build();
  ASSERT_TRUE(h.Call("session_set", SetArgs(kA)).ok);
  EXPECT_EQ(Lookup("Other", "session"), session_store::SessionToJson(kA));
  EXPECT_EQ(Lookup("Other", "session-bind"), ReadText(marker));
  EXPECT_EQ(Lookup("Veltrane", "session"), "<none>");
  // A store under the default name does not see it.
  unsetenv("VELTRANE_APP_NAME");
  session_store::KeyringSessionBackend other(session_store::SessionServiceName());
  auto loaded = other.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(KeyringSession, TheLegacyFileMovesIntoTheStore) {
  std::string legacy = data + "/session.json";
  std::ofstream(legacy) << "  " << session_store::SessionToJson(kB) << "\n";
  Build();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(Lookup("Veltrane", "session"), session_store::SessionToJson(kB));
  EXPECT_EQ(Lookup("Veltrane", "session-bind"), ReadText(marker));
  EXPECT_EQ(h.logs->WithMessage("session_store: migrated legacy session.json into store").size(), 1u);
  EXPECT_EQ(Get(), session_store::SessionToJson(kB));
}

TEST_F(KeyringSession, AFailedMigrationIsLoggedAndStartUpGoesOn) {
  std::string legacy = data + "/session.json";
  Session huge = kA;
  huge.access_token = std::string(1300, 't');
  std::ofstream(legacy) << session_store::SessionToJson(huge);
  Build();
  auto warned = h.logs->WithMessage("session: legacy migration failed (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].FieldValue("error"),
            "session store: set: the secret is longer than the credential store takes (1280 UTF-16 code units)");
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(h.app().state().Get<SessionStore>());
}

TEST_F(KeyringSession, ARecordPastTheCredentialLimitIsRefusedAfterTheBinding) {
  Build();
  Session huge = kA;
  huge.refresh_token = std::string(1200, 'r');  // 1200 + 128 bytes of JSON
  auto a = h.Call("session_set", SetArgs(huge));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"j("session store: set: the secret is longer than the credential store takes (1280 UTF-16 code units)")j");
  EXPECT_EQ(h.logs->WithMessage("session_store: save failed").size(), 1u);
  EXPECT_EQ(Lookup("Veltrane", "session"), "<none>");
  EXPECT_EQ(Lookup("Veltrane", "session-bind"), ReadText(marker));
}

TEST_F(KeyringSession, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
  Build();
  auto missing = h.Call("session_set", "{}");
  EXPECT_EQ(missing.json, R"("invalid args `session` for command `session_set`: command session_set missing required key session")");
  auto typed = h.Call("session_set", R"({"session":{"access_token":"tok-x","access_expired_ts":1.5,"refresh_token":"r","refresh_expired_ts":1}})");
  EXPECT_FALSE(typed.ok);
  EXPECT_EQ(typed.json.find("tok-x"), std::string::npos) << typed.json;
  EXPECT_NE(typed.json.find("invalid type: floating point, expected i64"), std::string::npos) << typed.json;
  EXPECT_FALSE(fs::exists(marker));
}

// Registered with a bus address that leads nowhere.
TEST(NoBus, EveryOperationFailsAndNoFileHoldsAToken) {
  Harness h;
  std::string data = AppData(h);
  ASSERT_TRUE(session::SetupSessionStore(h.app()).ok());
  auto get = h.Call("session_get");
  EXPECT_FALSE(get.ok);
  EXPECT_EQ(get.json.rfind("\"session store: entry: ", 0), 0u) << get.json;
  const Session s{"no-bus-access-token", 1, "no-bus-refresh-token", 2};
  // A save reads the binding first.
  auto set = h.Call("session_set", SetArgs(s));
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.json, "\"session store: bind " + get.json.substr(std::string("\"session store: ").size()));
  EXPECT_FALSE(h.Call("session_clear").ok);
  for (const auto& e : fs::recursive_directory_iterator(h.root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadText(e.path()).find("no-bus-"), std::string::npos) << e.path();
  }
}

// Registered in a keyring of its own: the collection stays locked.
TEST(Locked, ACollectionThatCannotBeUnlockedFailsEveryOperation) {
  Harness h;
  AppData(h);
  ASSERT_TRUE(session::SetupSessionStore(h.app()).ok());
  ASSERT_TRUE(h.Call("session_set", SetArgs(kA)).ok);
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(svc) << (err ? err->message : "");
  SecretCollection* col = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(col);
  GList objects{col, nullptr, nullptr};
  ASSERT_EQ(secret_service_lock_sync(svc, &objects, nullptr, nullptr, &err), 1);
  const std::string locked = R"("session store: entry: the default collection is locked and could not be unlocked")";
  EXPECT_EQ(h.Call("session_get").json, locked);
  EXPECT_EQ(h.Call("session_set", SetArgs(kB)).json,
            R"("session store: bind entry: the default collection is locked and could not be unlocked")");
  EXPECT_EQ(h.Call("session_clear").json, locked);
  g_object_unref(col);
  g_object_unref(svc);
}

// Registered under a display with a keyring that has no collection yet:
// creating it opens a prompt that nobody answers.
TEST(NewKeyring, AStoreThatCannotFinishFailsAndTheMainThreadStaysFree) {
  session_store::SetKeyringDeadline(std::chrono::seconds(10));
  Harness h;
  AppData(h);
  ASSERT_TRUE(session::SetupSessionStore(h.app()).ok());
  struct Pending {
    std::optional<commands::Answer> set, other;
  } p;
  auto post = [&h](std::string name, std::string args, std::optional<commands::Answer>& out) {
    commands::Invocation inv;
    inv.name = std::move(name);
    inv.args = *json::Read(args);
    inv.origin = std::string(kAppOrigin);
    inv.window = "main";
    inv.reply = [&out](commands::Answer a) { out = std::move(a); };
    boost::asio::post(h.main, [&h, inv = std::move(inv)]() mutable {
      commands::HandleInvocation(h.handle(), commands::AppDispatcher(), std::move(inv));
    });
  };
  const Session s{"new-keyring-access-token", 1, "new-keyring-refresh-token", 2};
  post("session_set", SetArgs(s), p.set);
  post("takeover_get_active", "{}", p.other);
  // The main thread answers the second command while the store waits.
  auto guard = boost::asio::make_work_guard(h.main);
  while (!p.set && !p.other) h.main.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(p.other.has_value());
  EXPECT_FALSE(p.set.has_value()) << "session_set was answered first: " << p.set->json;
  while (!p.set) h.main.run_one_for(std::chrono::milliseconds(20));
  guard.reset();
  h.main.restart();
  ASSERT_FALSE(p.set->ok);
  EXPECT_EQ(p.set->json.rfind("\"session store: bind entry: the Secret Service did not answer within 10 s; ", 0), 0u)
      << p.set->json;
  // Later commands are answered too: the store is empty, a new save fails the same way.
  EXPECT_EQ(h.Call("session_get").json, "null");
  auto again = h.Call("session_set", SetArgs(s));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, p.set->json);
  for (const auto& e : fs::recursive_directory_iterator(h.root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadText(e.path()).find("new-keyring-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace tamrix::testing
