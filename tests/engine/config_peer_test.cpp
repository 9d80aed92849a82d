// The engine binary with the configuration sections that need real peers:
// a proxy provider downloaded from a local HTTP server while the tunnel
// admits only the engine's own connections, a named listener that the
// provider's proxy points back into, the DNS server in front of dnsmasq
// with hosts and fake-IP answers checked by kdig, and reloads by hang-up.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using veltrane::testing::Process;
using veltrane::testing::RunResult;
using veltrane::testing::TempDir;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool HasText(Process& p, const std::string& text) { return p.Output().find(text) != std::string::npos; }

RunResult Curl(uint16_t proxyPort, const std::string& url) {
  return veltrane::testing::Run(
      {"curl", "-sS", "-m", "20", "-x", "http://127.0.0.1:" + std::to_string(proxyPort), url});
}

std::string Port(uint16_t p) { return std::to_string(p); }

void Require(const char* program, const char* package) {
  if (!veltrane::testing::HaveProgram(program)) FAIL() << program << " is missing: install the package " << package;
}

TEST(EngineConfig, ProviderListenerTunAndReload) {
  Require("curl", "curl");
  Require("python3", "python3");
  TempDir dir;
  ::mkdir(dir.File("www").c_str(), 0755);
  dir.Write("www/hello.txt", "hello through the provider\n");
  uint16_t origin = veltrane::testing::FreePort();
  uint16_t side = veltrane::testing::FreePort();
  uint16_t mixed = veltrane::testing::FreePort();
  // The provider's one proxy is the engine's own named socks listener.
  dir.Write("www/prov.yaml", "proxies:\n  - {name: loop, type: socks5, server: 127.0.0.1, port: " + Port(side) + "}\n");
  Process http({"python3", "-m", "http.server", Port(origin), "--bind", "127.0.0.1", "--directory", dir.File("www")});
  ASSERT_TRUE(veltrane::testing::WaitForPort(origin, std::chrono::seconds(20)));

  // side stays where it is; extra moves on reload.
  auto config = [&](uint16_t extraPort) {
    return "mixed-port: " + Port(mixed) +
           "\nlisteners:\n  - {name: side, type: socks, listen: 127.0.0.1, port: " + Port(side) +
           ", udp: false}\n"
           "  - {name: extra, type: http, listen: 127.0.0.1, port: " + Port(extraPort) + "}\n"
           "proxy-providers:\n  up: {type: http, url: 'http://127.0.0.1:" +
           Port(origin) +
           "/prov.yaml', interval: 0}\n"
           "proxy-groups:\n  - {name: VIA, type: select, use: [up]}\n"
           // A device name the kernel refuses: the TUN step fails before it touches this machine.
           "tun: {enable: true, device: a-name-longer-than-sixteen}\n"
           "rules:\n  - IN-NAME,side,DIRECT\n  - IN-TYPE,INNER,DIRECT\n  - MATCH,VIA\n";
  };
  uint16_t extra = veltrane::testing::FreePort();
  dir.Write("config.yaml", config(extra));
  Process engine({kEngine, "-d", dir.Path(), "-f", dir.File("config.yaml")});
  ASSERT_TRUE(veltrane::testing::WaitForPort(mixed, std::chrono::seconds(30))) << engine.Output();
  // The ports open before the TUN step and the providers' start.
  EXPECT_TRUE(WaitFor([&] { return HasText(engine, "Start initial provider up"); })) << engine.Output();
  EXPECT_TRUE(WaitFor([&] { return HasText(engine, "Start TUN listening error: configure tun interface: tun name too long"); }))
      << engine.Output();
  EXPECT_FALSE(HasText(engine, "initial proxy provider up error")) << engine.Output();

  // The port opens before the provider has loaded; until the apply ends the
  // tunnel admits only the engine's own connections.
  std::string url = "http://127.0.0.1:" + Port(origin) + "/hello.txt";
  auto served = [&] { return Curl(mixed, url).out == "hello through the provider\n"; };
  EXPECT_TRUE(WaitFor(served)) << engine.Output();
  EXPECT_TRUE(WaitFor([&] { return HasText(engine, "using VIA[loop]"); })) << engine.Output();
  EXPECT_TRUE(WaitFor([&] { return HasText(engine, "match InName(side) using DIRECT"); })) << engine.Output();

  // A reload moves the named listener extra: its old port closes, the new
  // one serves, and side keeps running.
  uint16_t extra2 = veltrane::testing::FreePort();
  dir.Write("config.yaml", config(extra2));
  ASSERT_EQ(::kill(engine.Pid(), SIGHUP), 0);
  ASSERT_TRUE(veltrane::testing::WaitForPort(extra2, std::chrono::seconds(30))) << engine.Output();
  EXPECT_TRUE(WaitFor([&] { return !veltrane::testing::WaitForPort(extra, std::chrono::milliseconds(100)); }));
  EXPECT_TRUE(WaitFor([&] { return Curl(extra2, url).out == "hello through the provider\n"; })) << engine.Output();
  EXPECT_TRUE(WaitFor(served)) << engine.Output();

  ASSERT_EQ(::kill(engine.Pid(), SIGTERM), 0);
  EXPECT_EQ(engine.Wait(std::chrono::seconds(30)), 0);
}

TEST(EngineConfig, DnsServerInFrontOfDnsmasq) {
  Require("curl", "curl");
  Require("python3", "python3");
  Require("kdig", "knot-dnsutils");
  Require("dnsmasq", "dnsmasq-base");
  TempDir dir;
  ::mkdir(dir.File("www").c_str(), 0755);
  dir.Write("www/hello.txt", "resolved by the engine\n");
  uint16_t origin = veltrane::testing::FreePort();
  Process http({"python3", "-m", "http.server", Port(origin), "--bind", "127.0.0.1", "--directory", dir.File("www")});
  uint16_t upstream = veltrane::testing::FreePort();
  Process dnsmasq({"dnsmasq", "--keep-in-foreground", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=127.0.0.1", "--port=" + Port(upstream), "--user=root", "--pid-file=",
                   "--address=/origin.test/127.0.0.1", "--address=/other.test/192.0.2.9"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(origin, std::chrono::seconds(20)));
  ASSERT_TRUE(veltrane::testing::WaitForPort(upstream, std::chrono::seconds(20))) << dnsmasq.Errors();

  uint16_t dnsPort = veltrane::testing::FreePort();
  uint16_t mixed = veltrane::testing::FreePort();
  auto config = [&](const std::string& mode) {
    return "mixed-port: " + Port(mixed) +
           "\nhosts:\n  fixed.test: 127.0.0.2\n"
           "dns:\n  enable: true\n  listen: 127.0.0.1:" +
           Port(dnsPort) + "\n  enhanced-mode: " + mode + "\n  nameserver: ['udp://127.0.0.1:" + Port(upstream) +
           "']\n  default-nameserver: ['127.0.0.1:" + Port(upstream) +
           "']\n  fake-ip-filter: ['+.origin.test']\n"
           "rules:\n  - MATCH,DIRECT\n";
  };
  dir.Write("config.yaml", config("redir-host"));
  Process engine({kEngine, "-d", dir.Path(), "-f", dir.File("config.yaml")});
  ASSERT_TRUE(veltrane::testing::WaitForPort(mixed, std::chrono::seconds(30))) << engine.Output();
  auto dig = [&](const std::string& name) {
    RunResult r = veltrane::testing::Run(
        {"kdig", "@127.0.0.1", "-p", Port(dnsPort), "+short", "+timeout=3", "+retry=2", name, "A"});
    return r.out;
  };
  // The UDP socket may come up a moment after the TCP one.
  EXPECT_TRUE(WaitFor([&] { return dig("origin.test") == "127.0.0.1\n"; })) << dig("origin.test") << engine.Output();
  EXPECT_EQ(dig("fixed.test"), "127.0.0.2\n");
  EXPECT_EQ(dig("other.test"), "192.0.2.9\n");

  // The engine's own resolution goes through the same resolver.
  EXPECT_TRUE(WaitFor([&] {
    return Curl(mixed, "http://origin.test:" + Port(origin) + "/hello.txt").out == "resolved by the engine\n";
  })) << engine.Output();

  // Fake-IP mode answers from the pool, except for the filtered names.
  dir.Write("config.yaml", config("fake-ip"));
  ASSERT_EQ(::kill(engine.Pid(), SIGHUP), 0);
  std::string fake;
  EXPECT_TRUE(WaitFor([&] {
    fake = dig("other.test");
    return fake.rfind("198.18.", 0) == 0;
  })) << fake << engine.Output();
  EXPECT_EQ(dig("other.test"), fake);  // the same name keeps its address
  EXPECT_EQ(dig("origin.test"), "127.0.0.1\n");

  ASSERT_EQ(::kill(engine.Pid(), SIGTERM), 0);
  EXPECT_EQ(engine.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
