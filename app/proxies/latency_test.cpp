#include "app/proxies/latency.h"

#include "app/json/reader.h"
#include "app/kernel_api/test_support.h"

#include <gtest/gtest.h>

namespace tamrix::proxies {
namespace {

using namespace kernel_api::testing;
using namespace std::chrono_literals;

std::optional<boost::json::value> Kelvan(const std::string& json) { return *json::Read(json); }

TEST(LatencySettings, TimeoutAndLimit) {
  struct Case {
    std::string kelvan;
    uint32_t timeout;
  } cases[] = {
      {R"({"delayTimeout":"5000"})", 5000},      {R"({"delayTimeout":"  7000 "})", 7000},
      {R"({"delayTimeout":"+7000"})", 7000},     {R"({"delayTimeout":7000})", 7000},
      {R"({"delayTimeout":"0"})", 5000},         {R"({"delayTimeout":"-1"})", 5000},
      {R"({"delayTimeout":"7o00"})", 5000},      {R"({"delayTimeout":""})", 5000},
      {R"({"delayTimeout":"+"})", 5000},         {R"({"delayTimeout":7000.5})", 5000},
      {R"({"delayTimeout":true})", 5000},        {R"({})", 5000},
      {R"({"delayTimeout":"70000"})", 60000},    {R"({"delayTimeout":70000})", 60000},
      {R"({"delayTimeout":"4294967296"})", 5000}, {R"({"delayTimeout":-5})", 5000},
      {R"("not an object")", 5000},
  };
  for (const auto& c : cases) {
    auto s = LatencySettingsFrom(Kelvan(c.kelvan));
    EXPECT_EQ(s.timeout_ms, c.timeout) << c.kelvan;
    EXPECT_EQ(s.Limit(), std::chrono::milliseconds(c.timeout + 3000)) << c.kelvan;
  }
  EXPECT_EQ(LatencySettingsFrom(std::nullopt).timeout_ms, 5000u);
}

TEST(LatencySettings, Url) {
  struct Case {
    std::string kelvan, url;
  } cases[] = {
      {R"({"delayUrl":"  http://127.0.0.1:8/x \u3000"})", "http://127.0.0.1:8/x"},
      {R"({"delayUrl":"http://"})", "http://"},
      {R"({"delayUrl":"HTTPS://a/b"})", std::string(kDefaultDelayUrl)},
      {R"({"delayUrl":"ftp://a/b"})", std::string(kDefaultDelayUrl)},
      {R"({"delayUrl":""})", std::string(kDefaultDelayUrl)},
      {R"({"delayUrl":5})", std::string(kDefaultDelayUrl)},
      {R"({})", std::string(kDefaultDelayUrl)},
  };
  for (const auto& c : cases) EXPECT_EQ(LatencySettingsFrom(Kelvan(c.kelvan)).url, c.url) << c.kelvan;
}

TEST(LatencySettings, PathsEncodeEachPiece) {
  LatencySettings s{"http://127.0.0.1:80/generate_204", 1000};
  EXPECT_EQ(ProxyDelayPath("my proxy/1", s),
            "/proxies/my%20proxy%2F1/delay?url=http%3A%2F%2F127.0.0.1%3A80%2Fgenerate_204&timeout=1000");
  EXPECT_EQ(GroupDelayPath("AUTO", s).substr(0, 18), "/group/AUTO/delay?");
}

class DelayCalls : public ::testing::Test {
 protected:
  TempDir dir;
  kernel_api::ControlPipe pipe{kernel_api::ControlPipeName(), dir.path(), {}};
  std::unique_ptr<ScriptedServer> server;
  void Serve(int status, std::string reason, std::string body) {
    server.reset();
    server = std::make_unique<ScriptedServer>(*pipe.SocketPath(), [=](const std::string&, ScriptedServer::Conn& c) {
      c.Send(Response(status, reason, body));
    });
  }
};

TEST_F(DelayCalls, SingleTestAnswers) {
  LatencySettings s{"http://x/", 1000};
  struct Case {
    int status;
    std::string reason, body;
    bool ok;
    int64_t delay;
    std::string error;
  } cases[] = {
      {200, "OK", R"({"delay":123,"meanDelay":100})", true, 123, ""},
      {200, "OK", R"({"delay":-1})", true, -1, ""},
      {503, "Service Unavailable", "{\"message\":\"An error occurred in the delay test\"}", true, 0, ""},
      {408, "Request Timeout", "{\"message\":\"Timeout\"}", true, 0, ""},
      {504, "Gateway Timeout", "{\"message\":\"Timeout\"}", false, 0,
       "kernel: GET /proxies/a b/delay returned 504 Gateway Timeout: {\"message\":\"Timeout\"}"},
      {404, "Not Found", "{}", false, 0, "kernel: GET /proxies/a b/delay returned 404 Not Found: {}"},
      {200, "OK", R"({"delay":12.5})", false, 0,
       "kernel: decode proxy delay: invalid type: floating point `12.5`, expected i64 at line 1 column 13"},
  };
  for (const auto& c : cases) {
    Serve(c.status, c.reason, c.body);
    auto d = RunTask(TestProxyDelay(pipe, "a b", s));
    ASSERT_EQ(d.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*d, c.delay);
    } else {
      EXPECT_EQ(d.error().Display(), c.error);
    }
    auto req = server->Requests().at(0);
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /proxies/a%20b/delay?url=http%3A%2F%2Fx%2F&timeout=1000 HTTP/1.1");
  }
}

TEST_F(DelayCalls, GroupTestAnswersEveryMember) {
  LatencySettings s{"http://x/", 1000};
  Serve(200, "OK", R"({"ms1":12,"tp1":0})");
  auto m = RunTask(TestGroupDelay(pipe, "AUTO", s));
  ASSERT_TRUE(m.ok()) << m.error().Display();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("tp1"), 0);
  Serve(503, "Service Unavailable", "x");
  auto f = RunTask(TestGroupDelay(pipe, "AUTO", s));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Display(), "kernel: GET /group/AUTO/delay returned 503 Service Unavailable: x");
}

TEST_F(DelayCalls, LimitIsTheTimeoutPlusThreeSeconds) {
  server = std::make_unique<ScriptedServer>(*pipe.SocketPath(),
                                            [](const std::string&, ScriptedServer::Conn& c) { c.Hold(30s); });
  auto d = RunTask(TestProxyDelay(pipe, "hang", LatencySettings{"http://x/", 500}));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Display(), "kernel: controller request timed out after 3.5s");
}

}  // namespace
}  // namespace tamrix::proxies
