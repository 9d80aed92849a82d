// Sync runs against the fake provider service with scripted replies, a
// scripted engine for -v and -t, and the event order read from the
// headless recording sink.
#include "app/kernel/test_fixture.h"
#include "tests/subscription/sync_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace tamrix::subscription {
namespace {

using testing::kSub;
using kernel::testing::ReadFile;
using kernel::testing::WaitUntil;
using SyncRun = testing::SyncFixture;
using namespace std::chrono_literals;

TEST_F(SyncRun, SuccessCommitsWritesAndAnnounces) {
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  EXPECT_EQ(Events(), (std::vector<std::string>{"config:state-changed", "config:synced", "config:state-changed",
                                                "config:reloaded"}));
  auto snap = Snap();
  EXPECT_TRUE(snap.has_yaml);
  EXPECT_EQ(snap.last_synced_from, SyncTrigger::Manual);
  EXPECT_FALSE(snap.is_syncing);
  EXPECT_EQ(LastPayload("config:synced"),
            "{\"trigger\":\"manual\",\"last_synced_at_ms\":" + std::to_string(*snap.last_synced_at_ms) + "}");
  EXPECT_EQ(LastPayload("config:state-changed"), snap.ToJson());
  // A stopped engine: written for its next start, nothing applied.
  EXPECT_EQ(LastPayload("config:reloaded"),
            R"({"strategy":"hot-reload","source":"subscription","applied":false,"tunRestoreFailed":false})");
  EXPECT_EQ(*Run(manager->CurrentRawYaml()), kSub);
  std::string written = ReadFile(work + "/subscribe.yaml");
  EXPECT_EQ(*Run(manager->CurrentMergedYaml()), written);
  EXPECT_NE(written.find("nameserver"), std::string::npos);  // the built-in DNS section
  EXPECT_EQ(settings->doc.last_known_proxy_groups, std::vector<std::string>{"G"});
  auto req = svc.Requests("main", std::string(kSubscribePath));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].as_object().at("headers").as_object().at("user-agent").as_string(),
            "veltrane/" + h.app().context().version + " veltrane-core/1.19.3");
}

TEST_F(SyncRun, TimerRunsSkipAfterA402) {
  Script(R"([{"status":402,"json":{"message":"Payment required"}}])");
  auto r = Sync(SyncTrigger::Bootstrap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Payment required");
  EXPECT_EQ(Events(), (std::vector<std::string>{"config:state-changed", "config:state-changed", "config:sync-blocked"}));
  EXPECT_EQ(LastPayload("config:sync-blocked"),
            R"({"trigger":"bootstrap","reason":"subscription-inactive","message":"Payment required"})");
  EXPECT_EQ(Snap().last_error, "Payment required");
  ASSERT_TRUE(Sync(SyncTrigger::IntervalTimer).ok());
  EXPECT_EQ(Events(), std::vector<std::string>{"config:sync-skipped"});
  EXPECT_EQ(LastPayload("config:sync-skipped"), R"({"reason":"subscription-inactive","trigger":"interval-timer"})");
  EXPECT_EQ(SubscribeRequests(), 1u);
  // Another trigger tries, and its success lets the timer through again.
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  ASSERT_TRUE(Sync(SyncTrigger::IntervalTimer).ok());
  EXPECT_EQ(SubscribeRequests(), 3u);
}

TEST_F(SyncRun, DeadSessions) {
  struct Case {
    const char* name;
    bool signed_in;
    const char* replies;
    std::string want;
  } cases[] = {
      {"no session", false, "[]", "no persisted session"},
      {"401 after the refresh", true, R"([{"status":401,"json":{"message":"Unauthenticated."}},
                                         {"status":401,"json":{"message":"still no"}}])",
       "retry: server 401: still no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->s.reset();
    if (c.signed_in) SignIn();
    Script(c.replies);
    auto r = Sync(SyncTrigger::Manual);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(Events(), (std::vector<std::string>{"config:state-changed", "config:state-changed", "auth:expired"}));
    EXPECT_EQ(LastPayload("auth:expired"), json::Quote(c.want));
    EXPECT_EQ(Snap().last_error, c.want);
    EXPECT_FALSE(Snap().is_syncing);
  }
}

TEST_F(SyncRun, RefreshOn401ThenSuccess) {
  std::string old_refresh = backend->s->refresh_token;
  Script(R"([{"status":401,"json":{"message":"Unauthenticated."}}])");
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  EXPECT_NE(backend->s->refresh_token, old_refresh);  // rotated and stored
  EXPECT_EQ(SubscribeRequests(), 2u);
  EXPECT_EQ(h.logs->WithMessage("sync-manager: 401 on /subscribe \u2014 refreshing + retrying").size(), 1u);
  EXPECT_EQ(Events().back(), "config:reloaded");
}

TEST_F(SyncRun, TransientFailuresKeepTheLastSuccess) {
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  std::string written = ReadFile(work + "/subscribe.yaml");
  Events();
  struct Case {
    const char* name;
    const char* replies;  // for the subscription route
    const char* refresh;  // for the refresh route, or null
    const char* sub;      // the subscription text served, or null
    const char* check;    // the engine's -t, or null
    std::string want;
  } cases[] = {
      {"server error", R"([{"status":500,"json":{"message":"boom"}}])", nullptr, nullptr, nullptr, "server 500: boom"},
      {"second 402", R"([{"status":401,"json":{"message":"x"}},{"status":402,"json":{"message":"Payment required"}}])",
       nullptr, nullptr, nullptr, "retry: server 402: Payment required"},
      {"malformed refresh answer", R"([{"status":401,"json":{"message":"x"}}])", R"([{"status":200,"body":"{not json"}])",
       nullptr, nullptr, "refresh transient: "},
      {"not a mapping", "[]", nullptr, "- a\n- b\n", nullptr,
       "the subscription answer is not a configuration with proxies, proxy providers or proxy groups; the current "
       "configuration is kept. It is a list of 2 items"},
      {"engine refuses", "[]", nullptr, nullptr, "echo 'bad config' >&2; exit 1",
       "persist failed: kernel: kernel -t failed (exit 1): bad config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.replies);
    if (c.refresh) svc.Script(std::string(auth::kRefreshPath), c.refresh);
    if (c.sub) svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(c.sub) + "}");
    if (c.check) Engine(c.check);
    auto r = Sync(SyncTrigger::Manual);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    EXPECT_EQ(Events(), (std::vector<std::string>{"config:state-changed", "config:state-changed", "config:sync-failed"}));
    EXPECT_EQ(LastPayload("config:sync-failed"), "{\"trigger\":\"manual\",\"message\":" + json::Quote(r.error()) + "}");
    EXPECT_EQ(Snap().last_error, r.error());
    EXPECT_TRUE(Snap().has_yaml);
    EXPECT_EQ(*Run(manager->CurrentRawYaml()), kSub);
    EXPECT_EQ(ReadFile(work + "/subscribe.yaml"), written);
    EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml.tmp"));
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(kSub) + "}");
    Engine("exit 0");
  }
}

// An answer that is no engine configuration is refused before anything is
// merged, written, checked or applied: the file stays byte for byte.
TEST_F(SyncRun, AnAnswerThatIsNotAConfigurationIsRefused) {
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  const std::string written = ReadFile(work + "/subscribe.yaml");
  Events();
  // Any run of the engine from here on would be the check of a new file.
  Engine("echo ran >> '" + h.root() + "/engine-ran'; exit 0");
  const std::string refused =
      "the subscription answer is not a configuration with proxies, proxy providers or proxy groups; the current "
      "configuration is kept. It is ";
  struct Case {
    const char* name;
    std::string replies;  // for the subscription route, or empty
    const char* sub;      // the subscription text served, or null
    std::string want;
  } cases[] = {
      // The second origin answers the service's JSON envelope.
      {"redirect to another origin", R"([{"status":302,"location":")" + svc.second() + R"(/landing"}])", nullptr,
       "a mapping with the keys code, message, data and no proxies"},
      {"envelope", "[]", R"({"code":0,"message":"ok","data":{"token":"secret-value"}})",
       "a mapping with the keys code, message, data and no proxies"},
      {"no proxies at all", "[]", "mode: rule\nproxies: []\nproxy-groups: []\nproxy-providers: {}\nrules:\n  - MATCH,DIRECT\n",
       "a mapping with the keys mode, proxies, proxy-groups, proxy-providers, rules and no proxies"},
      {"html page", "[]", "<html><body>maintenance</body></html>\n", "a page of markup (38 bytes)"},
      {"blank", "[]", " \n\n", "empty"},
      {"not yaml", "[]", "proxies: [a\n", "12 bytes that are not YAML"},
      {"a number", "[]", "0\n", "a single value of 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.replies.empty() ? "[]" : c.replies);
    if (c.sub) svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(c.sub) + "}");
    auto r = Sync(SyncTrigger::Manual);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused + c.want);
    EXPECT_EQ(r.error().find("secret-value"), std::string::npos);
    EXPECT_EQ(Events(), (std::vector<std::string>{"config:state-changed", "config:state-changed", "config:sync-failed"}));
    EXPECT_EQ(Snap().last_error, r.error());
    EXPECT_EQ(*Run(manager->CurrentRawYaml()), kSub);
    EXPECT_EQ(ReadFile(work + "/subscribe.yaml"), written);
    EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml.tmp"));
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(kSub) + "}");
  }
  EXPECT_FALSE(std::filesystem::exists(h.root() + "/engine-ran"));
  // A configuration with proxies of its own, or only a provider, is taken.
  for (const char* sub : {"proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: 1080}\n",
                          "proxy-providers:\n  p: {type: http, url: 'https://sub.invalid/p', path: ./p.yaml}\n"}) {
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(sub) + "}");
    auto r = Sync(SyncTrigger::Manual);
    EXPECT_TRUE(r.ok()) << sub << ": " << r.error();
  }
}

// Its own process (see CMakeLists.txt): the engine version is cached for
// the life of the process once a probe succeeds.
TEST_F(SyncRun, FailedVersionProbeSendsTheShortAgentAndProbesAgain) {
  std::string app_only = "veltrane/" + h.app().context().version;
  auto agents = [&] {
    std::vector<std::string> out;
    for (const auto& r : svc.Requests("main", std::string(kSubscribePath))) {
      out.emplace_back(r.as_object().at("headers").as_object().at("user-agent").as_string());
    }
    return out;
  };
  auto probes = [&] { return ReadFile(h.root() + "/probes").size(); };
  auto engine = [&](const std::string& version) {
    UseScript("if [ \"$1\" = -v ]; then echo >> '" + h.root() + "/probes'; " + version + "; fi\nexit 0");
  };
  engine("exit 3");
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  EXPECT_EQ(agents(), std::vector<std::string>{app_only});
  EXPECT_EQ(h.logs->WithMessage("core version probe failed \u2014 subscription User-Agent degrades to app-only; "
                                "panel will not see the kernel version")
                .size(),
            1u);
  // The next run probes again; once one succeeds the engine is not asked again.
  engine("echo 'Veltrane Core v1.19.4 linux'; exit 0");
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  engine("exit 3");
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  std::string full = app_only + " veltrane-core/1.19.4";
  EXPECT_EQ(agents(), (std::vector<std::string>{app_only, full, full}));
  EXPECT_EQ(probes(), 2u);
}

// A run that reaches the write while another holds it waits, then writes
// and commits its own text: the file and the state agree on the later run.
TEST_F(SyncRun, OverlappingRunsEndWithTheLastCommit) {
  std::string held = h.root() + "/held", release = h.root() + "/release";
  // The engine's test of the first text waits for the test's signal.
  Engine("if grep -q First \"$5\"; then touch '" + held + "'; while [ ! -f '" + release +
         "' ]; do sleep 0.05; done; fi\nexit 0");
  auto serve = [&](const char* group) {
    std::string sub = std::string("mode: rule\nproxy-groups:\n  - {name: ") + group + ", type: select, proxies: [DIRECT]}\n";
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(sub) + "}");
    return sub;
  };
  std::vector<std::string> finished;
  std::mutex mu;
  auto start = [&](const char* name) {
    auto p = std::make_shared<std::promise<bool>>();
    auto run = [](AppHandle app, http::ApiClient c, std::shared_ptr<SyncManager> m) -> asio::awaitable<bool> {
      auto r = co_await RunSync(std::move(app), std::move(c), std::move(m), SyncTrigger::Manual);
      co_return r.ok();
    };
    asio::co_spawn(h.app().runtime().Executor(), run(h.handle(), http::BuildApiClient(h.app(), svc.main()), manager),
                   [p, name, &finished, &mu](std::exception_ptr ep, bool ok) {
                     {
                       std::lock_guard lk(mu);
                       finished.push_back(name);
                     }
                     p->set_value(!ep && ok);
                   });
    return p->get_future();
  };
  serve("First");
  auto first = start("first");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(held); }, 20s));
  std::string second_text = serve("Second");
  auto second = start("second");
  // The second run has fetched; give it time to reach the lock.
  ASSERT_TRUE(WaitUntil([&] { return SubscribeRequests() == 2; }, 20s));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(finished.empty()) << "the second run waits for the first";
  }
  std::ofstream(release) << "";
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(*Run(manager->CurrentRawYaml()), second_text);
  std::string written = ReadFile(work + "/subscribe.yaml");
  EXPECT_EQ(*Run(manager->CurrentMergedYaml()), written);
  EXPECT_NE(written.find("Second"), std::string::npos) << written;
  EXPECT_EQ(settings->doc.last_known_proxy_groups, std::vector<std::string>{"Second"});
}

TEST_F(SyncRun, ShutdownForgetsTheStateAndRemovesTheFile) {
  ASSERT_TRUE(Sync(SyncTrigger::Manual).ok());
  ASSERT_TRUE(std::filesystem::exists(work + "/subscribe.yaml"));
  Run(ResetAndRemove(h.handle(), manager.get()));
  EXPECT_FALSE(std::filesystem::exists(work + "/subscribe.yaml"));
  EXPECT_FALSE(Run(manager->CurrentRawYaml()));
  auto snap = Snap();
  EXPECT_FALSE(snap.has_yaml);
  EXPECT_EQ(snap.ToJson(),
            R"({"has_yaml":false,"last_synced_at_ms":null,"last_synced_from":null,"last_error":null,"interval":"six-hourly","is_syncing":false})");
}

}  // namespace
}  // namespace tamrix::subscription
