#include "app/telemetry/telemetry.h"

#include "app/exit/exit_coordinator.h"
#include "app/kernel/test_fixture.h"

namespace tamrix::telemetry {
namespace {

using namespace kernel::testing;

TEST(TelemetryText, LevelsKindsAndLogEvents) {
  struct Level {
    const char* in;
    const char* want;
  } levels[] = {{"debug", "debug"}, {"info", "info"},   {"warn", "warning"}, {"warning", "warning"},
                {"error", "error"}, {"silent", "info"}, {"Info", "info"},    {"", "info"}};
  for (auto l : levels) EXPECT_EQ(NormalizeLogLevel(l.in), l.want) << l.in;

  struct Kind {
    const char* payload;
    const char* kind;
  } kinds[] = {{"[TCP] a", "CONN"}, {"[UDP]", "CONN"}, {"[DNS] q", "DNS"}, {"[DNS", "SYS"},
               {"[dns] q", "SYS"},  {"", "SYS"},       {"boot", "SYS"}};
  for (auto k : kinds) EXPECT_EQ(LogKind(k.payload), k.kind) << k.payload;

  EXPECT_EQ(EngineLogLineJson(R"({"type":"warning","payload":"[TCP] 1.2.3.4 --> x"})"),
            R"({"level":"warn","kind":"CONN","msg":"[TCP] 1.2.3.4 --> x"})");
  EXPECT_EQ(EngineLogLineJson(R"({"payload":"p","type":"debug","other":1})"),
            R"({"level":"debug","kind":"SYS","msg":"p"})");
  EXPECT_FALSE(EngineLogLineJson("plain text"));
  EXPECT_FALSE(EngineLogLineJson(R"({"type":"info"})"));
}

class Telemetry : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    h.app().state().Manage(t);
  }
  void TearDown() override {
    TelemetryTrafficStop(*t);
    TelemetryLogsStop(*t);
    EngineFixture::TearDown();
  }
  void StartEngine(const std::string& plan = R"([{}])") {
    Plan(plan);
    ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(kernel::StateKind::Running));
  }
  std::vector<std::string> Payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : h.events->Events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  size_t Requests(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : Records("fake-requests.jsonl")) n += r.at("path").as_string() == path;
    return n;
  }
  std::shared_ptr<TelemetryState> t = std::make_shared<TelemetryState>();
};

TEST_F(Telemetry, AReaderStartedWhileTheEngineIsDownEndsAtOnce) {
  TelemetryTrafficStart(h.handle(), *t);
  TelemetryLogsStart(h.handle(), *t, "info");
  ASSERT_TRUE(WaitUntil([&] { return t->traffic.IsFinished() && t->logs.IsFinished(); }));
  EXPECT_EQ(Logged("telemetry: kernel not running; traffic reader exiting").size(), 1u);
  EXPECT_EQ(Logged("telemetry: kernel not running; log reader exiting").size(), 1u);
  EXPECT_EQ(Logged("telemetry: kernel not running; log reader exiting")[0].target, "veltrane_lib::telemetry");
  // A finished reader does not stop the next start, with the same level too.
  TelemetryLogsStart(h.handle(), *t, "info");
  ASSERT_TRUE(WaitUntil([&] { return Logged("telemetry: kernel not running; log reader exiting").size() == 2; }));
  // Nothing to stop: no effect.
  TelemetryTrafficStop(*t);
  TelemetryTrafficStop(*t);
}

TEST_F(Telemetry, TrafficLinesBecomeEventsWhileTheEngineRuns) {
  StartEngine();
  TelemetryTrafficStart(h.handle(), *t);
  TelemetryTrafficStart(h.handle(), *t);  // the running reader is kept
  ASSERT_TRUE(WaitUntil([&] { return Payloads("telemetry:traffic").size() >= 3; }));
  auto p = Payloads("telemetry:traffic");
  EXPECT_EQ(p[0], R"({"up":1,"down":2})");
  EXPECT_EQ(p[1], R"({"up":2,"down":4})");
  EXPECT_EQ(Requests("/traffic"), 1u);

  // Stopped: no further event and no record.
  TelemetryTrafficStop(*t);
  std::this_thread::sleep_for(300ms);
  size_t after_stop = Payloads("telemetry:traffic").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Payloads("telemetry:traffic").size(), after_stop);
  EXPECT_TRUE(Logged("telemetry: traffic stream failed; reconnecting").empty());
  EXPECT_TRUE(Logged("telemetry: traffic stream ended; reconnecting").empty());
}

TEST_F(Telemetry, AReaderEndsOnceTheEngineIsFoundStopped) {
  StartEngine();
  TelemetryTrafficStart(h.handle(), *t);
  ASSERT_TRUE(WaitUntil([&] { return !Payloads("telemetry:traffic").empty(); }));
  Run(kernel::SupervisorStop(*sup));
  ASSERT_TRUE(WaitUntil([&] { return t->traffic.IsFinished(); }, 5s));
  EXPECT_EQ(Logged("telemetry: traffic stream failed; reconnecting").size() +
                Logged("telemetry: traffic stream ended; reconnecting").size(),
            1u);
  EXPECT_EQ(Logged("telemetry: kernel not running; traffic reader exiting").size(), 1u);
}

TEST_F(Telemetry, ALogReaderPerLevel) {
  StartEngine();
  TelemetryLogsStart(h.handle(), *t, "warning");
  ASSERT_TRUE(WaitUntil([&] { return Requests("/logs?level=warning") == 1; }));
  TelemetryLogsStart(h.handle(), *t, "warn");  // the same level: kept
  ASSERT_TRUE(WaitUntil([&] { return !Payloads("telemetry:log").empty(); }));
  EXPECT_EQ(Payloads("telemetry:log")[0], R"({"level":"info","kind":"CONN","msg":"[TCP] line 1"})");
  TelemetryLogsStart(h.handle(), *t, "error");  // another level: replaced
  ASSERT_TRUE(WaitUntil([&] { return Requests("/logs?level=error") == 1; }));
  TelemetryLogsStart(h.handle(), *t, "Debug");
  ASSERT_TRUE(WaitUntil([&] { return Requests("/logs?level=info") == 1; }));
  EXPECT_EQ(Requests("/logs?level=warning"), 1u);
  EXPECT_EQ(t->logs_level, "info");
}

TEST_F(Telemetry, AFailingStreamIsTriedAgainEverySecond) {
  StartEngine(R"([{"status":{"GET /traffic":[503,"busy"]}}])");
  TelemetryTrafficStart(h.handle(), *t);
  ASSERT_TRUE(WaitUntil([&] { return Logged("telemetry: traffic stream failed; reconnecting").size() >= 2; }, 5s));
  auto failed = Logged("telemetry: traffic stream failed; reconnecting");
  EXPECT_EQ(*failed[0].FieldValue("error"), "kernel: /traffic returned 503 Service Unavailable");
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_TRUE(Payloads("telemetry:traffic").empty());
}

TEST_F(Telemetry, NothingIsEmittedWhileTheApplicationExits) {
  auto coord = std::make_shared<exit::ExitCoordinator>();
  coord->exiting = true;
  h.app().state().Manage(coord);
  StartEngine();
  TelemetryTrafficStart(h.handle(), *t);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : Logged("emit skipped: app is exiting")) {
      if (*r.FieldValue("event") == "telemetry:traffic") return true;
    }
    return false;
  }));
  EXPECT_TRUE(Payloads("telemetry:traffic").empty());
}

}  // namespace
}  // namespace tamrix::telemetry
