#include "app/kernel/commands.h"

#include "app/kernel/test_fixture.h"
#include "app/telemetry/telemetry.h"

namespace tamrix::kernel {
namespace {

using namespace testing;

class EngineCommands : public EngineFixture {
 public:
  std::string Ok(std::string_view name, std::string_view args = "{}") {
    auto a = h.Call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.json;
  }
  std::string Err(std::string_view name, std::string_view args = "{}") {
    auto a = h.Call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return a.json;
  }
};

constexpr const char* kStopped = R"({"state":"stopped","pid":null,"started_at_ms":null})";

TEST_F(EngineCommands, StartStatusStop) {
  EXPECT_EQ(Ok("kernel_status"), kStopped);
  Plan(R"([{"configs":{"log-level":"info","mode":"rule","port":7890,"x":[1]}}])");
  auto started = Ok("kernel_start", R"({"ignored":true})");
  EXPECT_EQ(started.rfind(R"({"state":"starting","pid":null,"started_at_ms":)", 0), 0u) << started;
  ASSERT_TRUE(WaitState(StateKind::Running));
  auto running = Ok("kernel_status");
  EXPECT_EQ(Ok("kernel_start"), running);
  EXPECT_EQ(Records("fake-runs.jsonl").size(), 1u);

  EXPECT_EQ(Ok("kernel_api_configs"),
            R"({"mode":"rule","port":7890,"socks-port":0,"mixed-port":0,"allow-lan":false,"log-level":"info",)"
            R"("tun":null})");
  EXPECT_EQ(Ok("kernel_api_version"), R"({"version":"fake","meta":true,"premium":false})");
  EXPECT_EQ(Ok("kernel_api_set_mode", R"({"mode":"global"})").rfind(R"({"mode":"rule",)", 0), 0u);
  EXPECT_EQ(Err("kernel_api_set_mode", R"({"mode":"Global"})"),
            R"("kernel: invalid mode \"Global\"; expected one of [\"rule\", \"global\", \"direct\"]")");
  std::vector<std::string> sent;
  for (const auto& r : Records("fake-requests.jsonl")) {
    sent.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("body").as_string()));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"GET ", "GET ", R"(PATCH {"mode":"global"})", "GET "}));

  EXPECT_EQ(Ok("kernel_stop"), kStopped);
  EXPECT_EQ(Ok("kernel_stop"), kStopped);
}

TEST_F(EngineCommands, RefusalsAndMissingPieces) {
  const std::string refused = R"("kernel: controller call refused: kernel state is Stopped")";
  EXPECT_EQ(Err("kernel_api_configs"), refused);
  EXPECT_EQ(Err("kernel_api_version"), refused);
  EXPECT_EQ(Err("kernel_api_set_mode", R"({"mode":"nonsense"})"), refused);
  EXPECT_EQ(Err("kernel_api_set_mode"),
            R"("invalid args `mode` for command `kernel_api_set_mode`: command kernel_api_set_mode missing required key mode")");

  ::unlink((h.ResourceDir() + "/veltrane-core").c_str());
  auto err = Err("kernel_start");
  EXPECT_EQ(err.rfind(R"("kernel: kernel binary not found (tried )" + h.ResourceDir() + "/veltrane-core", 0), 0u) << err;
  EXPECT_EQ(Ok("kernel_status"), kStopped);
  EXPECT_EQ(Err("kernel_core_version_installed").rfind(R"("kernel: kernel binary not found)", 0), 0u);
  UseScript("echo Engine v1.2.3");
  EXPECT_EQ(Ok("kernel_core_version_installed"), R"("1.2.3")");
}

TEST(EngineCommandsState, AnswersWithoutRegisteredState) {
  headless::Harness h;
  auto a = h.Call("kernel_status");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("state not managed for field `sup` on command `kernel_status`")");
  auto t = h.Call("telemetry_logs_start", R"({"level":"info"})");
  EXPECT_EQ(t.json, R"("state not managed for field `t` on command `telemetry_logs_start`")");
  h.app().state().Manage(std::make_shared<telemetry::TelemetryState>());
  auto started = h.Call("telemetry_traffic_start");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.json, "null");
  EXPECT_FALSE(h.Call("telemetry_logs_start", R"({"level":5})").ok);
  EXPECT_EQ(h.Call("telemetry_logs_stop").json, "null");
  // A task handle must not outlive the runtime it ran on.
  EXPECT_EQ(h.Call("telemetry_traffic_stop").json, "null");
}

}  // namespace
}  // namespace tamrix::kernel
