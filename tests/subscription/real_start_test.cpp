// A real start: config_bootstrap against the fake provider service writes
// "subscribe.yaml", the supervisor starts the real engine on it, and curl
// goes through the merged mixed port and the subscription's socks5 proxy
// (microsocks) to a loopback origin (python3's http.server); a custom
// REJECT rule refuses the same origin on another address; a DIRECT name is
// resolved through a loopback dnsmasq; a second sync is hot-applied.
#include "app/custom_rules/rules.h"
#include "app/kernel_api/client.h"
#include "app/kernel_api/configs.h"
#include "app/kernel_api/pipe.h"
#include "app/reload/reload.h"
#include "app/subscription/manager.h"
#include "core/testing/process.h"
#include "tests/subscription/sync_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tamrix::subscription {
namespace {

using kernel::testing::WaitUntil;
using testing::ReadFile;
using namespace std::chrono_literals;

// Claimed below the kernel's range for outgoing connections, as every test's are.
uint16_t FreePort() { return veltrane::testing::FreePort(); }

bool Listening(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RealStart : public testing::SyncFixture {
 public:
  void SetUp() override {
    SyncFixture::SetUp();
    UseEngine(VELTRANE_ENGINE_BINARY);
    socks_port = FreePort();
    origin_port = FreePort();
    mixed_port = FreePort();
    std::filesystem::create_directories(h.root() + "/www");
    std::ofstream(h.root() + "/www/hello.txt") << "hello through socks\n";
    socks = Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
    origin = Start({"python3", "-m", "http.server", "--bind", "127.0.0.2", "--directory", h.root() + "/www",
                    std::to_string(origin_port)});
    // The same origin on another address, which a custom rule refuses.
    refused_origin = Start({"python3", "-m", "http.server", "--bind", "127.0.0.3", "--directory", h.root() + "/www",
                            std::to_string(origin_port)});
    // The engine's only resolver: names under sub.test point at the origin.
    dns_port = FreePort();
    dnsmasq = Start({"dnsmasq", "--keep-in-foreground", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     "--listen-address=127.0.0.1", "--port=" + std::to_string(dns_port), "--user=root", "--pid-file=",
                     "--log-queries", "--log-facility=" + h.root() + "/dnsmasq.log", "--address=/sub.test/127.0.0.2"});
    ASSERT_TRUE(WaitUntil([&] {
      return Listening("127.0.0.1", socks_port) && Listening("127.0.0.2", origin_port) &&
             Listening("127.0.0.3", origin_port) && Listening("127.0.0.1", dns_port);
    }));
    Serve("MATCH,Proxy");
    settings->doc.custom_rules.rules = {{"r1", "IP-CIDR", "127.0.0.3/32", "REJECT", true, {"no-resolve"}}};
    std::string ns = "127.0.0.1:" + std::to_string(dns_port);
    settings->doc.dns = boost::json::parse(R"({"enable":true,"enhanced":"normal","nameserver":["udp://)" + ns +
                                           R"("],"defaultNs":[")" + ns + R"("],"proxyNs":[")" + ns + R"("]})");
  }
  void TearDown() override {
    Run(StopWorker(*manager));
    SyncFixture::TearDown();
  }

  std::optional<process::Child> Start(std::vector<std::string> argv) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    auto c = process::Child::Spawn(h.app().runtime().Executor(), cmd);
    EXPECT_TRUE(c.ok()) << cmd.argv[0];
    if (!c) return std::nullopt;
    return std::move(c).value();
  }

  void Serve(const std::string& last_rule) {
    std::string sub = "mixed-port: " + std::to_string(mixed_port) +
                      "\nmode: rule\nproxies:\n  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
                      std::to_string(socks_port) + "}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [socks]}\n"
                      "rules:\n  - DOMAIN-SUFFIX,sub.test,DIRECT\n  - " + last_rule + "\n";
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(sub) + "}");
  }

  process::Output Curl(const std::string& url) {
    auto run = [](process::Command c) -> asio::awaitable<std::optional<process::Output>> {
      auto r = co_await process::RunOutput(c, std::chrono::seconds(20));
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    };
    process::Command cmd;
    cmd.argv = {"curl", "-sS", "--fail", "--max-time", "10", "--noproxy", "", "-x",
                "http://127.0.0.1:" + std::to_string(mixed_port), url};
    auto out = Run(run(cmd));
    return out ? *out : process::Output{};
  }

  // The payloads of GET /rules, in order.
  std::vector<std::string> RulePayloads() {
    auto get = [](kernel_api::ControlPipe pipe) -> asio::awaitable<std::string> {
      auto req = kernel_api::NewControllerRequest("/rules");
      auto r = co_await kernel_api::ControllerCall(pipe, *req);
      co_return r ? r->body : std::string();
    };
    std::string body = Run(get(kernel_api::ControlPipe::ForApp(h.app())));
    std::vector<std::string> out;
    auto v = json::Read(body);
    if (!v) return out;
    for (const auto& r : v->as_object().at("rules").as_array()) {
      out.push_back(std::string(r.as_object().at("payload").as_string()));
    }
    return out;
  }

  uint16_t socks_port = 0, origin_port = 0, mixed_port = 0, dns_port = 0;
  std::optional<process::Child> socks, origin, refused_origin, dnsmasq;
};

TEST_F(RealStart, BootstrapStartRouteAndHotApply) {
  auto snap = Run(ConfigBootstrap(h.handle(), manager));
  ASSERT_NE(snap.find("\"has_yaml\":true"), std::string::npos) << snap;
  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(kernel::StateKind::Running));
  ASSERT_TRUE(WaitUntil([&] { return Listening("127.0.0.1", mixed_port); }));

  // The port listens while the engine still applies its configuration, and
  // what it accepts until the apply ends is dropped (502): the first request
  // is tried until it goes through.
  auto through = Curl("http://127.0.0.2:" + std::to_string(origin_port) + "/hello.txt");
  for (int i = 0; i < 50 && through.out != "hello through socks\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    through = Curl("http://127.0.0.2:" + std::to_string(origin_port) + "/hello.txt");
  }
  EXPECT_EQ(through.out, "hello through socks\n") << through.err;
  // A DIRECT name resolved by the engine through dnsmasq.
  auto named = Curl("http://www.sub.test:" + std::to_string(origin_port) + "/hello.txt");
  EXPECT_EQ(named.out, "hello through socks\n") << named.err;
  EXPECT_NE(ReadFile(h.root() + "/dnsmasq.log").find("query[A] www.sub.test"), std::string::npos)
      << ReadFile(h.root() + "/dnsmasq.log");
  auto refused = Curl("http://127.0.0.3:" + std::to_string(origin_port) + "/hello.txt");
  EXPECT_FALSE(refused.status.Success()) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");

  // The service host's DIRECT rule, the custom lines, the subscription's.
  EXPECT_EQ(RulePayloads(), (std::vector<std::string>{"127.0.0.1/32", "127.0.0.3/32", "sub.test", ""}));

  // A second sync goes to the running engine without a restart.
  Serve("DOMAIN,second.test,REJECT");
  seen = h.events->Events().size();
  auto again = Run(ConfigSync(h.handle(), manager));
  ASSERT_TRUE(again.ok()) << again.error().Display();
  EXPECT_EQ(LastPayload("config:reloaded"),
            R"({"strategy":"hot-reload","source":"subscription","applied":true,"tunRestoreFailed":false})");
  EXPECT_EQ(RulePayloads(), (std::vector<std::string>{"127.0.0.1/32", "127.0.0.3/32", "sub.test", "second.test"}));
  auto second = Curl("http://second.test/");
  EXPECT_FALSE(second.status.Success());
  EXPECT_EQ(second.out, "");

  // Saved custom rules reach the engine through the reload.
  h.app().state().Manage<reload::SyncLink>(manager);
  h.app().state().Manage<config::ReloadQueue>(std::make_shared<reload::ReloadService>());
  config::CustomRulesConfig custom;
  custom.rules = {{"", "DOMAIN-SUFFIX", "added.test", "REJECT", true, {}}};
  ASSERT_TRUE(custom_rules::RulesApply(h.handle(), *settings, custom, {}).ok());
  EXPECT_TRUE(WaitUntil([&] {
    return RulePayloads() == std::vector<std::string>{"127.0.0.1/32", "added.test", "sub.test", "second.test"};
  }));
}

}  // namespace
}  // namespace tamrix::subscription
