// The session refresh against the fake provider service (which rotates both
// tokens and retires the old refresh token), with the store in the private
// keyring or in memory where a failure must be forced.
#include "tests/accounts/accounts_support.h"

#include "app/auth/refresh.h"
#include "app/kernel_api/race.h"
#include "app/logging/log.h"
#include "tests/provider_service/provider_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <thread>

namespace tamrix::testing {
namespace {

using namespace std::chrono_literals;
using auth::RefreshError;
using auth::RefreshErrorKind;
using kernel_api::testing::RunTask;

// The wall clock of the run, fixed: the service dates its tokens by the
// real clock.
const int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
constexpr const char* kRefresh = "/api/v1/app/desktop/auth/refresh";

using Result = Expected<Session, RefreshError>;

std::string Show(const Result& r) { return r ? "ok" : r.error().ToJSON(); }

}  // namespace
}  // namespace tamrix::testing

namespace tamrix::session_store {
inline void PrintTo(const Session& s, std::ostream* os) { *os << SessionToJson(s); }
}  // namespace tamrix::session_store

namespace tamrix::testing {
namespace {

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    http::SetTestCaFile(svc.ca());
    for (auto acct : {"session", "session-bind"}) ClearWithSecretTool("Veltrane", acct);
    unsetenv("VELTRANE_APP_NAME");
    AppData(h);
    ASSERT_TRUE(session::SetupSessionStore(h.app()).ok());
    store = h.app().state().Get<SessionStore>();
    client = http::BuildApiClient(h.app(), svc.main());
  }

  // A session the service knows, with the access expiry the test wants.
  Session Issued(int64_t access_expired_ts) {
    auto o = svc.MintSession();
    return Session{std::string(o.at("access_token").as_string()), access_expired_ts,
                   std::string(o.at("refresh_token").as_string()), o.at("refresh_expired_ts").to_number<int64_t>()};
  }
  static asio::awaitable<Result> Run(SessionStore& store, const http::ApiClient& client, bool force) {
    auto op = auth::RefreshSession(store, client, {}, force, [] { return kNow; });
    co_return co_await std::move(op);
  }
  Result RefreshNow(bool force, SessionStore* s = nullptr) { return RunTask(Run(s ? *s : *store, client, force)); }
  size_t Calls() { return svc.Requests("main", kRefresh).size(); }
  std::optional<Session> Stored() {
    auto s = store->Load();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::nullopt;
  }
  bool Accepted(const std::string& refresh_token) {
    auto tokens = svc.Tokens();
    for (auto& t : tokens.at("refresh").as_array()) {
      if (t.as_string() == refresh_token) return true;
    }
    return false;
  }

  ProviderService svc;
  headless::Harness h;
  std::shared_ptr<SessionStore> store;
  http::ApiClient client;
};

TEST_F(Refresh, AFreshTokenIsHandedBackWithoutARequest) {
  // More than 1800 s left, whatever the refresh token's own expiry says.
  Session fresh = Issued(kNow + 1801);
  fresh.refresh_expired_ts = kNow - 10;
  ASSERT_TRUE(store->Save(fresh).ok());
  auto r = RefreshNow(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fresh);
  EXPECT_EQ(Calls(), 0u);
  EXPECT_EQ(h.logs->WithMessage("auth: skipping refresh, current token still fresh").size(), 1u);

  for (int64_t left : {1800, -5}) {
    Session due = Issued(kNow + left);
    ASSERT_TRUE(store->Save(due).ok());
    auto rotated = RefreshNow(false);
    ASSERT_TRUE(rotated.ok()) << Show(rotated);
    EXPECT_NE(rotated->refresh_token, due.refresh_token);
    EXPECT_EQ(Stored(), *rotated);
  }
  EXPECT_EQ(Calls(), 2u);
  // Forced: the fresh token is refreshed anyway.
  ASSERT_TRUE(store->Save(Issued(kNow + 9000)).ok());
  ASSERT_TRUE(RefreshNow(true).ok());
  EXPECT_EQ(Calls(), 3u);
}

TEST_F(Refresh, TheCallCarriesTheRefreshTokenAndTheRotatedTokensReachTheKeyring) {
  Session old = Issued(kNow);
  ASSERT_TRUE(store->Save(old).ok());
  auto r = RefreshNow(true);
  ASSERT_TRUE(r.ok()) << Show(r);
  auto calls = svc.Requests("main", kRefresh);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].as_object().at("body").as_string(), "{}");
  EXPECT_EQ(calls[0].as_object().at("headers").as_object().at("authorization").as_string(),
            "Bearer " + old.refresh_token);
  EXPECT_EQ(Lookup("Veltrane", "session"), session_store::SessionToJson(*r));
  EXPECT_FALSE(Accepted(old.refresh_token));
  EXPECT_TRUE(Accepted(r->refresh_token));
  EXPECT_EQ(h.logs->WithMessage("auth: refresh succeeded, rotated session persisted").size(), 1u);
  // No log record carries a token.
  for (const auto& rec : h.logs->Records()) {
    std::string line = log::FormatLine(rec);
    for (const auto& t : {old.access_token, old.refresh_token, r->access_token, r->refresh_token}) {
      EXPECT_EQ(line.find(t), std::string::npos) << line;
    }
  }
}

TEST_F(Refresh, AnswersSortIntoKinds) {
  struct Case {
    const char* reply;
    std::string want;
    bool cleared;
  } cases[] = {
      {R"({"status":408,"json":{"message":"slow"}})", R"({"kind":"server-unavailable","message":"slow","status":408})", false},
      {R"({"status":429,"json":{"message":"later"}})", R"({"kind":"server-unavailable","message":"later","status":429})", false},
      {R"({"status":500,"body":"oops"})", R"({"kind":"server-unavailable","message":"oops","status":500})", false},
      {R"({"status":503,"json":{"message":"maintenance"}})", R"({"kind":"server-unavailable","message":"maintenance","status":503})", false},
      {R"({"status":400,"json":{"message":"bad"}})", R"({"kind":"rejected","message":"bad","status":400})", true},
      {R"({"status":401,"json":{"message":"expired"}})", R"({"kind":"rejected","message":"expired","status":401})", true},
      {R"({"status":403,"json":{"message":"no"}})", R"({"kind":"rejected","message":"no","status":403})", true},
      {R"({"status":404,"body":"<html>portal</html>"})", R"({"kind":"rejected","message":"<html>portal</html>","status":404})", true},
      {R"({"status":499,"json":{"message":"x"}})", R"({"kind":"rejected","message":"x","status":499})", true},
      {R"({"json":{"code":0,"message":"ok"}})", R"({"kind":"decode","message":"error decoding response body"})", false},
      {R"({"json":{"data":{"access_token":"a"}}})", R"({"kind":"decode","message":"error decoding response body"})", false},
      {R"({"reset":true})", R"({"kind":"network","message":"error sending request"})", false},
  };
  for (const auto& c : cases) {
    Session s = Issued(kNow);
    ASSERT_TRUE(store->Save(s).ok());
    svc.Script(kRefresh, std::string("[") + c.reply + "]");
    // A client per case: a reset on a reused connection is sent again.
    client = http::BuildApiClient(h.app(), svc.main());
    EXPECT_EQ(Show(RefreshNow(true)), c.want) << c.reply;
    EXPECT_EQ(Stored().has_value(), !c.cleared) << c.reply;
    if (!c.cleared) {
      EXPECT_EQ(Stored(), s) << c.reply;
    }
  }
}

TEST_F(Refresh, ARejectionSparesASessionStoredMeanwhile) {
  Session old = Issued(kNow), signed_in = Issued(kNow + 7200);
  ASSERT_TRUE(store->Save(old).ok());
  svc.Script(kRefresh, R"([{"head_delay":1.5,"status":401,"json":{"message":"expired"}}])");
  std::thread t([&] { EXPECT_EQ(Show(RefreshNow(true)), R"({"kind":"rejected","message":"expired","status":401})"); });
  // A sign-in while the call is under way (session_set takes no lock).
  while (Calls() == 0) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(h.Call("session_set", "{\"session\":" + session_store::SessionToJson(signed_in) + "}").ok);
  t.join();
  EXPECT_EQ(Stored(), signed_in);
  EXPECT_EQ(h.logs->WithMessage("auth: rejected session already replaced or cleared; leaving store untouched").size(), 1u);
}

TEST_F(Refresh, NoSessionAndAStoreThatRefusesTheWrite) {
  EXPECT_EQ(Show(RefreshNow(true)), R"({"kind":"no-session","message":"no persisted session"})");
  EXPECT_EQ(Calls(), 0u);
  MemoryStore refusing(h.root() + "/m.bind");
  Session old = Issued(kNow);
  ASSERT_TRUE(refusing.Save(old).ok());
  refusing.refuse_save = true;
  EXPECT_EQ(Show(RefreshNow(true, &refusing)), R"({"kind":"persist","message":"session store: set: refused by the test"})");
  EXPECT_EQ(*refusing.Load().value(), old);
}

asio::awaitable<std::pair<Result, Result>> Both(SessionStore& store, const http::ApiClient& client, bool force) {
  using namespace asio::experimental::awaitable_operators;
  auto a = kernel_api::AsOptional(auth::RefreshSession(store, client, {}, force, [] { return kNow; }));
  auto b = kernel_api::AsOptional(auth::RefreshSession(store, client, {}, force, [] { return kNow; }));
  auto both = std::move(a) && std::move(b);
  auto [ra, rb] = co_await std::move(both);
  co_return std::make_pair(std::move(*ra), std::move(*rb));
}

TEST_F(Refresh, RefreshesTogetherMakeOneCall) {
  for (bool force : {false, true}) {
    svc.ClearLog();
    Session old = Issued(kNow + 1000);
    ASSERT_TRUE(store->Save(old).ok());
    auto [a, b] = RunTask(Both(*store, client, force));
    ASSERT_TRUE(a.ok() && b.ok()) << Show(a) << " " << Show(b);
    // The second waited, then took the first one's session: a second
    // rotation would retire the token the first caller retries with.
    EXPECT_EQ(Calls(), 1u) << force;
    EXPECT_EQ(*a, *b) << force;
    EXPECT_TRUE(Accepted(a->refresh_token)) << force;
    EXPECT_EQ(Stored(), *a) << force;
  }
}

TEST_F(Refresh, AClearDuringASlowRefreshEndsEmpty) {
  Session old = Issued(kNow);
  ASSERT_TRUE(store->Save(old).ok());
  Session rotated = Issued(kNow + 7200);
  svc.Script(kRefresh, R"([{"head_delay":1.5,"json":{"code":0,"data":)" + session_store::SessionToJson(rotated) + "}}]");
  std::thread t([&] { EXPECT_TRUE(RefreshNow(true).ok()); });
  while (Calls() == 0) std::this_thread::sleep_for(20ms);
  auto cleared = h.Call("session_clear");
  // The clear waited for the refresh, which stored its tokens first.
  size_t stored_before = h.logs->WithMessage("auth: refresh succeeded, rotated session persisted").size();
  t.join();
  ASSERT_TRUE(cleared.ok) << cleared.json;
  EXPECT_EQ(stored_before, 1u);
  EXPECT_EQ(Stored(), std::nullopt);
  EXPECT_EQ(Lookup("Veltrane", "session"), "<none>");
}

TEST_F(Refresh, TheCommand) {
  setenv("VELTRANE_PANEL_URL", svc.main().c_str(), 1);
  Session old = Issued(kNow);
  ASSERT_TRUE(store->Save(old).ok());
  auto a = h.Call("auth_refresh", R"({"device":null,"force":true})");
  ASSERT_TRUE(a.ok) << a.json;
  auto got = session_store::ReadSession(a.json);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Stored(), *got);
  auto b = h.Call("auth_refresh", R"({"device":{"os":"Linux","device_uuid":"u-1","extra":1},"force":true})");
  ASSERT_TRUE(b.ok) << b.json;
  auto bodies = svc.Requests("main", kRefresh);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].as_object().at("body").as_string(), R"({"device_uuid":"u-1","os":"Linux"})");

  svc.Script(kRefresh, R"([{"status":503,"json":{"message":"maintenance"}}])");
  auto unavailable = h.Call("auth_refresh", R"({"force":true})");
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.json, R"({"kind":"server-unavailable","message":"maintenance","status":503})");

  auto no_force = h.Call("auth_refresh", "{}");
  EXPECT_EQ(no_force.json, R"("invalid args `force` for command `auth_refresh`: command auth_refresh missing required key force")");
  auto bad_device = h.Call("auth_refresh", R"({"device":{"os":1},"force":true})");
  EXPECT_EQ(bad_device.json, R"("invalid args `device` for command `auth_refresh`: invalid type: integer `1`, expected a string")");
  EXPECT_EQ(Calls(), 3u);
  ASSERT_TRUE(h.Call("session_clear").ok);
  EXPECT_EQ(h.Call("auth_refresh", R"({"force":false})").json, R"({"kind":"no-session","message":"no persisted session"})");
  unsetenv("VELTRANE_PANEL_URL");
}

}  // namespace
}  // namespace tamrix::testing
