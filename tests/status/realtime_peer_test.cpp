#include "app/subscription/realtime.h"
#include "tests/status/push_server.h"
#include "tests/status/status_fixture.h"

namespace tamrix::subscription::testing {
namespace {

using namespace std::chrono_literals;
using ::tamrix::testing::PushServer;

constexpr const char* kEstablishAndSubscribe = R"({"established":"1.2"},{"await_subscribe":true})";

class Realtime : public StatusFixture {
 public:
  void SetUp() override {
    StatusFixture::SetUp();
    push.emplace(std::filesystem::path(svc.ca()).parent_path().string());
    rt = std::make_shared<RealtimeHandle>(store, clock);
    rt->client = handle->client;
    h.app().state().Manage(rt);
    Answer(kUsable);
    Configure("ws", push->ws());
  }
  void TearDown() override {
    StatusFixture::TearDown();
    push.reset();
  }
  void Configure(const std::string& scheme, int port, const std::string& host = "127.0.0.1") {
    svc.Config("{\"realtime\":{\"enabled\":true,\"scheme\":\"" + scheme + "\",\"host\":\"" + host +
               "\",\"port\":" + std::to_string(port) + ",\"app_key\":\"k\",\"path\":\"/app\",\"channel\":\"c\"}}");
  }
  // Bootstrap: the watchdog, one poll and the realtime task.
  void Bootstrap() { Run(SubscriptionBootstrap(h.handle(), handle, rt, true)); }
  void StartOnly() { Run(EnsureRealtimeStarted(h.handle(), rt)); }
  bool Seen(std::string_view message) { return !Logged(message).empty(); }
  bool WaitLog(std::string_view message) {
    return WaitUntil([&] { return Seen(message); });
  }
  // Moves the manual clock on a second at a time until cond holds, giving
  // the tasks real time to react between steps; the steps taken.
  int AdvanceUntil(const std::function<bool()>& cond, int max_steps) {
    for (int i = 1; i <= max_steps; ++i) {
      clock->Advance(1s);
      if (WaitUntil(cond, 150ms)) return i;
    }
    return -1;
  }
  std::vector<std::string> Received(int conn = -1) {
    std::vector<std::string> out;
    for (auto& e : push->Entries("recv", conn)) out.emplace_back(e.at("recv").as_string());
    return out;
  }
  size_t Events(std::string_view name) {
    size_t n = 0;
    for (const auto& e : h.events->Events()) n += e.name == name;
    return n;
  }
  bool TaskEnded() { return rt->task && rt->task->IsFinished(); }

  std::optional<PushServer> push;
  std::shared_ptr<RealtimeHandle> rt;
};

TEST_F(Realtime, SubscribesAndResyncs) {
  push->Script(std::string("[[") + kEstablishAndSubscribe + "]]");
  Bootstrap();
  ASSERT_TRUE(WaitLog("realtime: channel subscription confirmed"));
  ASSERT_TRUE(WaitUntil([&] { return Events("push:connected") == 1; }));
  EXPECT_EQ(LastPayload("push:connected"), "true");
  EXPECT_TRUE(handle->push_connected->load());

  auto opened = push->Entries("open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at("path").as_string(), "/app/k");
  std::vector<std::string> names;
  for (auto& hv : opened[0].at("headers").as_array()) names.emplace_back(hv.as_array()[0].as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));
  EXPECT_EQ(Received(), (std::vector<std::string>{R"({"data":{"auth":"k:sig","channel":"c"},"event":"pusher:subscribe"})"}));
  auto auth = svc.Requests("main", std::string(kChannelAuthPath));
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("body").as_string(), R"({"socket_id":"1.2","channel_name":"c"})");

  // One resync with Manual after the confirmation.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : Logged("watchdog: poll succeeded"))
      if (*r.FieldValue("trigger") == "Manual") return true;
    return false;
  }));
  EXPECT_EQ(Events("push:connected"), 1u);
}

TEST_F(Realtime, KeepAliveProbeAndReconnect) {
  push->Script(std::string("[[") + kEstablishAndSubscribe +
               R"(,{"ping":"abc"},{"send":"{\"event\":\"pusher:ping\",\"data\":{}}"},{"await":"pusher:pong"}]])");
  StartOnly();
  ASSERT_TRUE(WaitUntil([&] { return !push->Entries("pong").empty(); }));
  EXPECT_EQ(push->Entries("pong")[0].at("pong").as_string(), "abc");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == 2; }));
  EXPECT_EQ(Received()[1], R"({"data":{},"event":"pusher:pong"})");

  // 30 s of silence: one probe; 10 s more: the session ends.
  const std::string probe = R"({"data":{},"event":"pusher:ping"})";
  int steps = AdvanceUntil([&] { return Received().size() == 3; }, 60);
  ASSERT_GE(steps, 30);
  EXPECT_EQ(Received()[2], probe);
  steps = AdvanceUntil([&] { return Seen("realtime: no activity after ping, reconnecting"); }, 20);
  ASSERT_GE(steps, 10);
  ASSERT_TRUE(WaitLog("realtime: reconnecting in 800ms")) << "a confirmed subscription reset the backoff";
  EXPECT_FALSE(handle->push_connected->load());
  ASSERT_GT(AdvanceUntil([&] { return push->Connections() == 2; }, 3), 0);
}

TEST_F(Realtime, PusherErrorCodes) {
  struct Case {
    int code;
    bool ends;
  } cases[] = {{4001, true}, {4099, true}, {3999, false}, {4100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    h.logs->Clear();
    size_t before = push->Connections();
    push->Script(std::string("[[") + kEstablishAndSubscribe + R"(,{"send":"{\"event\":\"pusher:error\",\"data\":\"{\\\"code\\\":)" +
                 std::to_string(c.code) + R"(,\\\"message\\\":\\\"m\\\"}\"}"}]])");
    StartOnly();
    if (c.ends) {
      ASSERT_TRUE(WaitUntil([&] { return TaskEnded(); }));
      EXPECT_TRUE(Seen("realtime: terminal frame, stopping: pusher error Some(" + std::to_string(c.code) + "): m"));
      EXPECT_FALSE(handle->push_connected->load());
      EXPECT_EQ(push->Connections(), before + 1);
    } else {
      ASSERT_TRUE(WaitLog("realtime: fatal frame: pusher error Some(" + std::to_string(c.code) + "): m"));
      ASSERT_GT(AdvanceUntil([&] { return push->Connections() == before + 2; }, 3), 0);
    }
    Run(ShutdownAvailability(h.handle()));
  }
}

TEST_F(Realtime, PushEvents) {
  push->Script(std::string("[[") + kEstablishAndSubscribe +
               R"(,{"send":"{\"event\":\"subscription.changed\",\"data\":\"{\\\"reason\\\":\\\"recharge\\\"}\"}"})"
               R"(,{"send":"{\"event\":\"session.revoked\",\"data\":\"{}\"}"})"
               R"(,{"send":"{\"event\":\"session.revoked\",\"data\":\"{\\\"device_uuid\\\":\\\"d-1\\\"}\"}"})"
               R"(,{"binary":"x"},{"send":"not json"})"
               R"(,{"send":"{\"event\":\"subscription.changed\",\"data\":\"{\\\"reason\\\":\\\"renewal\\\"}\"}"}]])");
  Bootstrap();
  ASSERT_TRUE(WaitUntil([&] { return Events("session:revoked") == 1; }));
  EXPECT_EQ(LastPayload("session:revoked"), "\"d-1\"");
  EXPECT_EQ(Events("user:info-changed"), 1u);
  EXPECT_EQ(LastPayload("user:info-changed"), "null");
  // The push's refresh and the resync share one window: one of them polls,
  // the other is throttled and leaves one Coalesced poll for its end.
  auto polled = [&](std::string_view trigger) {
    for (const auto& r : Logged("watchdog: poll succeeded"))
      if (*r.FieldValue("trigger") == trigger) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return Seen("realtime: subscription.changed received \xE2\x86\x92 refreshing subscription"); }));
  ASSERT_TRUE(WaitUntil([&] { return Seen("refresh: throttled, returning cached snapshot"); }));
  EXPECT_TRUE(WaitUntil([&] { return polled("SubscriptionChanged") || polled("Manual"); }));
  EXPECT_TRUE(handle->coalesce_pending->load());
  ASSERT_GT(AdvanceUntil([&] { return polled("Coalesced"); }, 12), 0);
  EXPECT_FALSE(handle->coalesce_pending->load());
}

TEST_F(Realtime, FaultThatEndsTheTaskLowersPushConnected) {
  // The recharge push's event throws out of the session after push is up.
  h.events->FailOn("user:info-changed");
  push->Script(std::string("[[") + kEstablishAndSubscribe +
               R"(,{"send":"{\"event\":\"subscription.changed\",\"data\":\"{\\\"reason\\\":\\\"recharge\\\"}\"}"}]])");
  StartOnly();
  ASSERT_TRUE(WaitUntil([&] { return TaskEnded(); }));
  EXPECT_TRUE(Seen("realtime: channel subscription confirmed"));
  EXPECT_TRUE(Seen("realtime: task failed: event sink failed on user:info-changed"));
  EXPECT_FALSE(handle->push_connected->load());
  ASSERT_EQ(Events("push:connected"), 2u);
  EXPECT_EQ(LastPayload("push:connected"), "false");
}

TEST_F(Realtime, SecureSocketWithTheTestCa) {
  Configure("https", push->wss());
  push->Script(std::string("[[") + kEstablishAndSubscribe + "]]");
  StartOnly();
  ASSERT_TRUE(WaitLog("realtime: channel subscription confirmed"));
  EXPECT_TRUE(Seen("realtime: connected to wss://127.0.0.1:" + std::to_string(push->wss()) + "/app/k (attempt 0)"));
  Run(ShutdownAvailability(h.handle()));

  // The plain port answers no TLS: the connect fails and backs off.
  Configure("wss", push->ws());
  h.logs->Clear();
  StartOnly();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : h.logs->Records())
      if (r.message.rfind("realtime: WS connect to wss://", 0) == 0) return true;
    return false;
  }));
}

TEST_F(Realtime, ServiceFailures) {
  // A 401 on the configuration is refreshed once; two on the channel
  // authorisation are transient and the session ends.
  svc.Script(std::string(kRealtimeConfigPath), R"([{"status":401,"json":{"message":"Unauthenticated."}}])");
  svc.Script(std::string(kChannelAuthPath),
             R"([{"status":401,"json":{"message":"no"}},{"status":401,"json":{"message":"still no"}}])");
  push->Script(std::string("[[") + kEstablishAndSubscribe + "]]");
  StartOnly();
  ASSERT_TRUE(WaitLog("realtime: 401 fetching config \xE2\x80\x94 refreshing token and retrying"));
  ASSERT_TRUE(WaitLog("realtime: 401 on channel auth \xE2\x80\x94 refreshing token and retrying"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : h.logs->Records())
      if (r.message.rfind("realtime: channel auth failed: Server", 0) == 0) return true;
    return false;
  }));
  ASSERT_TRUE(WaitLog("realtime: reconnecting in 800ms"));
  Run(ShutdownAvailability(h.handle()));

  // Blanks in the host fail the connect instead of entering the request.
  Configure("ws", push->ws(), "127.0.0.1 x");
  h.logs->Clear();
  StartOnly();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : h.logs->Records())
      if (r.message.find("failed: invalid host in the push configuration") != std::string::npos) return true;
    return false;
  }));
  // The stop wins over the backoff: the shutdown needs no clock.
  handle->push_connected->store(true);
  Run(ShutdownAvailability(h.handle()));
  EXPECT_TRUE(TaskEnded() || !rt->task);

  // A dead session ends the task.
  backend->s.reset();
  h.logs->Clear();
  StartOnly();
  ASSERT_TRUE(WaitUntil([&] { return TaskEnded(); }));
  EXPECT_TRUE(Seen("realtime: auth error fetching config \xE2\x80\x94 stopping"));

  // Push switched off for this user.
  SignIn();
  svc.Config(R"({"realtime":{"enabled":false,"scheme":"ws","host":"h","port":1,"app_key":"k","path":"","channel":"c"}})");
  StartOnly();
  ASSERT_TRUE(WaitLog("realtime: disabled by server, staying on polling"));
}

}  // namespace
}  // namespace tamrix::subscription::testing
