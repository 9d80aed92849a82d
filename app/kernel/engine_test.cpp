// The supervision, the control client and the reload against the real
// engine built from this tree, talking over the control socket the engine
// opens for the pipe name it is given.
#include "app/config/settings.h"
#include "app/kernel/commands.h"
#include "app/kernel/test_fixture.h"
#include "app/kernel/version.h"
#include "app/kernel_api/configs.h"
#include "app/reload/reload.h"
#include "app/sysproxy/sysproxy.h"
#include "app/takeover/takeover.h"
#include "app/telemetry/telemetry.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamrix::kernel {
namespace {

using namespace testing;

class RealEngine : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    UseEngine(VELTRANE_ENGINE_BINARY);
    std::ofstream(work + "/subscribe.yaml") << "mode: rule\nlog-level: info\nmixed-port: 0\n";
  }
  kernel_api::ControlPipe Pipe() { return kernel_api::ControlPipe::ForApp(h.app()); }
  kernel_api::ConfigsResponse Configs() {
    auto c = Run(kernel_api::GetConfigs(Pipe()));
    EXPECT_TRUE(c.ok()) << c.error().Display();
    return c.ok() ? *c : kernel_api::ConfigsResponse{};
  }
};

TEST_F(RealEngine, ReportsItsVersion) {
  auto v = Run(CoreVersionInstalled(h.handle()));
  ASSERT_TRUE(v.ok()) << v.error().Display();
  EXPECT_EQ(*ParseVersion(*v), *v);
  EXPECT_EQ(std::count(v->begin(), v->end(), '.'), 2);
}

TEST_F(RealEngine, RunsAnswersOverThePipeAndStopsWithinTheGrace) {
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
  auto running = Status();
  ASSERT_TRUE(running.pid);
  auto socket = Pipe().SocketPath();
  ASSERT_TRUE(socket.ok());
  EXPECT_TRUE(std::filesystem::exists(*socket));

  EXPECT_EQ(Configs().mode, "rule");
  auto set = h.Call("kernel_api_set_mode", R"({"mode":"global"})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json.rfind(R"({"mode":"global",)", 0), 0u) << set.json;
  EXPECT_EQ(Configs().mode, "global");
  auto version = h.Call("kernel_api_version");
  EXPECT_TRUE(version.ok) << version.json;

  Run(SupervisorStop(*sup));
  EXPECT_EQ(Status().state.kind, StateKind::Stopped);
  // It went on SIGTERM, within the grace.
  EXPECT_EQ(Logged("kernel exited within graceful deadline").size(), 1u);
  EXPECT_TRUE(Logged("kernel did not exit within graceful deadline; escalating to SIGKILL").empty());
  EXPECT_NE(::kill(static_cast<pid_t>(*running.pid), 0), 0);
  // The engine's own output reached the log under the kernel target.
  bool forwarded = false;
  for (const auto& r : h.logs->Records()) forwarded |= r.target == "kernel" && r.message.find("msg=") != std::string::npos;
  EXPECT_TRUE(forwarded);
}

TEST_F(RealEngine, ARewrittenConfigurationReachesTheEngineByHotReload) {
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
  auto pid = Status().pid;
  ASSERT_EQ(Configs().mode, "rule");

  std::ofstream(work + "/subscribe.yaml") << "mode: direct\nlog-level: warning\nmixed-port: 0\n";
  auto outcome = Run(reload::ReloadKernelConfig(h.handle(), reload::ReloadChange::Section("sysproxy")));
  ASSERT_TRUE(outcome.ok()) << outcome.error().Display();
  EXPECT_EQ(events::ReloadOutcomeJson(*outcome),
            R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":false})");
  auto c = Configs();
  EXPECT_EQ(c.mode, "direct");
  EXPECT_EQ(c.log_level, "warning");
  EXPECT_EQ(Status().pid, pid);

  // An engine section restarts the engine, which reads the file anew.
  std::ofstream(work + "/subscribe.yaml") << "mode: global\nmixed-port: 0\n";
  auto restarted = Run(reload::ReloadKernelConfig(h.handle(), reload::ReloadChange::Section("dns")));
  ASSERT_TRUE(restarted.ok()) << restarted.error().Display();
  EXPECT_NE(Status().pid, pid);
  // The engine answers on its socket before it has applied the rest of
  // its configuration.
  EXPECT_TRUE(WaitUntil([&] { return Configs().mode == "global"; }, 5s));
}

// A port held by another program: the engine logs it and runs on, the
// supervisor fails the instance with the engine's error; once the port is
// free the same configuration runs and opens it.
TEST_F(RealEngine, ATakenMixedPortFailsTheStartWithTheEnginesError) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  std::ofstream(work + "/subscribe.yaml") << "mode: rule\nlog-level: info\nmixed-port: " << port << "\n";

  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Failed, 60s)) << Status().Debug();
  const std::string error = Status().state.error;
  EXPECT_EQ(error.rfind("the engine could not open its mixed port: ", 0), 0u) << error;
  EXPECT_NE(error.find(fmt::format("127.0.0.1:{}", port)), std::string::npos) << error;
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  const auto names = StateNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "starting"), 1) << json::Write(boost::json::value_from(names));
  auto failed = h.Call("kernel_status");
  EXPECT_NE(failed.json.find(R"("state":"failed","error":"the engine could not open its mixed port)"), std::string::npos)
      << failed.json;

  ::close(holder);
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
  EXPECT_TRUE(WaitUntil([&] { return Configs().mixed_port == port; }, 10s));
  EXPECT_EQ(Status().state.kind, StateKind::Running);
  Run(SupervisorStop(*sup));
}

TEST_F(RealEngine, TrafficAndLogStreamsReachTheWebUi) {
  auto t = std::make_shared<telemetry::TelemetryState>();
  h.app().state().Manage(t);
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
  telemetry::TelemetryTrafficStart(h.handle(), *t);
  telemetry::TelemetryLogsStart(h.handle(), *t, "debug");
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& e : h.events->Events()) {
      if (e.name == name) return e.payload;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return first("telemetry:traffic").has_value(); }, 5s));
  EXPECT_EQ(*first("telemetry:traffic"), R"({"up":0,"down":0})");
  // A reload makes the engine log; the log reader passes it on.
  ASSERT_TRUE(Run(reload::ReloadKernelConfig(h.handle(), reload::ReloadChange::CustomRules())).ok());
  EXPECT_TRUE(WaitUntil([&] { return first("telemetry:log").has_value(); }, 5s));
  telemetry::TelemetryTrafficStop(*t);
  telemetry::TelemetryLogsStop(*t);
}

// The desktop's proxy settings and DNS in memory: a takeover here must not
// reach the machine's own.
class MemoryDesktop : public sysproxy::ProxyStore, public sysproxy::DnsHooks {
 public:
  asio::awaitable<AppResult<void>> Write(sysproxy::ProxySetting s) override {
    std::lock_guard lk(mu);
    proxy = std::move(s);
    co_return AppResult<void>();
  }
  asio::awaitable<AppResult<sysproxy::ProxySetting>> Read() override {
    std::lock_guard lk(mu);
    co_return proxy;
  }
  asio::awaitable<std::optional<std::string>> Capture(AppHandle) override { co_return std::nullopt; }
  asio::awaitable<void> Set(AppHandle, std::string dns) override {
    std::lock_guard lk(mu);
    dns_calls.push_back("set " + dns);
    co_return;
  }
  asio::awaitable<void> Reset(AppHandle) override {
    std::lock_guard lk(mu);
    dns_calls.push_back("reset");
    co_return;
  }
  std::vector<std::string> DnsCalls() {
    std::lock_guard lk(mu);
    return dns_calls;
  }
  std::mutex mu;
  sysproxy::ProxySetting proxy;
  std::vector<std::string> dns_calls;
};

// A TUN device name that exists and is no TUN: the engine answers the
// PATCH, runs on without the TUN and says why in its log; the takeover
// fails with that reason and nothing is recorded or pinned.
TEST_F(RealEngine, ATunTheEngineCannotCreateFailsTheTakeoverWithItsReason) {
  unsetenv("VELTRANE_TAKEOVER");
  takeover::WriteActive({});
  auto desktop = std::make_shared<MemoryDesktop>();
  h.app().state().Manage<sysproxy::ProxyStore>(desktop);
  h.app().state().Manage<sysproxy::DnsHooks>(desktop);
  auto settings = std::make_shared<config::SettingsState>();
  settings->doc = config::DefaultSettings();
  h.app().state().Manage(settings);
  // The engine tries the device itself at start, so the PATCH comes after
  // its configuration set the device name.
  std::ofstream(work + "/subscribe.yaml")
      << "mode: rule\nlog-level: info\nmixed-port: 0\n"
         "tun:\n  enable: true\n  device: lo\n  auto-route: false\n  auto-detect-interface: false\n";
  const std::string reason =
      "configure tun interface: interface lo exists and is not a TUN device: choose another device name";
  auto engine_said = [&] {
    size_t n = 0;
    for (const auto& r : h.logs->Records()) {
      n += r.target == "kernel" && r.message.find("Start TUN listening error: " + reason) != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
  ASSERT_TRUE(WaitUntil([&] { return engine_said() == 1; }, 20s));

  auto a = h.Call("takeover_apply", R"({"kind":"tun"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, json::Quote("kernel: TUN mode could not start: " + reason));
  EXPECT_EQ(engine_said(), 2u);
  auto failed = Logged("takeover: TUN enable FAILED");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_TRUE(Logged("takeover: TUN enabled (kernel opened utun device)").empty());
  EXPECT_EQ(takeover::ActiveKind(), takeover::TakeoverKind::None);
  EXPECT_TRUE(desktop->DnsCalls().empty());
  auto c = Configs();
  ASSERT_TRUE(c.tun);
  EXPECT_FALSE(c.tun->enable);
  EXPECT_EQ(Status().state.kind, StateKind::Running);
  Run(SupervisorStop(*sup));
}

}  // namespace
}  // namespace tamrix::kernel
