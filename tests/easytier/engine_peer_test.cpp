// The engine program with "easytier" and "tailscale" proxies: both types
// parse, nothing starts before the first use, and the shipped host and node
// refuse in their own ways: EasyTier's restart loop backs off 1 s, 2 s,
// ... (a dial waits meanwhile), Tailscale's start error is kept and
// answers at once. Secrets stay out of the log.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

TEST(EasyTierTailscaleEngine, ShippedNodesRefuse) {
  ASSERT_TRUE(vt::HaveProgram("kdig")) << "kdig is missing: install knot-dnsutils";
  ASSERT_TRUE(vt::HaveProgram("curl"));
  const uint16_t mixed = vt::FreePort(), dnsPort = vt::FreePort();
  vt::TempDir home;
  home.Write("config.yaml",
             "log-level: debug\nmixed-port: " + std::to_string(mixed) +
                 "\ndns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                 "\n  nameserver: [tailscale://ts]\n"
                 "proxies:\n"
                 "  - {name: et, type: easytier, network-name: mesh, network-secret: hunter2-net,"
                 " local-private-key: hunter2-key, peers: [\"tcp://192.0.2.1:11010\"]}\n"
                 "  - {name: ts, type: tailscale, auth-key: tskey-hunter3}\n"
                 "rules:\n  - MATCH,et\n");
  vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output() << engine.Errors();
  EXPECT_EQ(engine.Output().find("[EasyTier]"), std::string::npos);  // nothing before the first use

  // A dial through "et" waits for an instance that never comes. The port
  // opens before the engine ends its start-up, and a dial before that is
  // answered at once (502): try again until one waits.
  vt::RunResult curl;
  for (int i = 0; i < 20; ++i) {
    curl = vt::Run({"curl", "-sS", "--max-time", "4", "-x", "http://127.0.0.1:" + std::to_string(mixed),
                    "http://10.144.144.2/"},
                   20s);
    if (curl.status != 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(curl.status, 28) << curl.out << curl.err;  // curl's time-out
  std::string logs;
  for (int i = 0; i < 100; ++i) {
    logs = engine.Output() + engine.Errors();
    if (logs.find("retry in 2s") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(logs.find("[EasyTier](et) start failed: easytier: WebAssembly host is not available in this build; "
                      "retry in 1s"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("retry in 2s"), std::string::npos) << logs;

  // Tailscale's kept start error answers the query at once: a server failure.
  auto dig = vt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(dnsPort), "+retry=0", "+timeout=5", "peer.ts.example",
                      "A"},
                     20s);
  EXPECT_NE(dig.out.find("SERVFAIL"), std::string::npos) << dig.out << dig.err;

  logs = engine.Output() + engine.Errors();
  for (const char* secret : {"hunter2-net", "hunter2-key", "tskey-hunter3"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
