#include "core/hub/hub.h"

#include "core/constant/path.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::hub {
namespace {

// Records the steps in the order they run.
class RecordingSteps final : public Steps {
 public:
  std::vector<std::string> seen;
  void UpdateLogLevel(const config::Config&) override { seen.push_back("log-level"); }
  void TunnelSuspend() override { seen.push_back("suspend"); }
  void UpdateCustomCA(const config::Config&) override { seen.push_back("custom-ca"); }
  void UpdateExperimental(const config::Config&) override { seen.push_back("experimental"); }
  void UpdateUsers(const config::Config&) override { seen.push_back("users"); }
  void UpdateProxies(const config::Config&) override { seen.push_back("proxies"); }
  void UpdateRules(const config::Config&) override { seen.push_back("rules"); }
  void UpdateSniffer(const config::Config&) override { seen.push_back("sniffer"); }
  void UpdateHosts(const config::Config&) override { seen.push_back("hosts"); }
  void UpdateGeneral(const config::Config&) override { seen.push_back("general"); }
  void UpdateDNS(const config::Config&) override { seen.push_back("dns"); }
  void UpdateNTP(const config::Config&) override { seen.push_back("ntp"); }
  void UpdateListeners(const config::Config&, bool force) override {
    seen.push_back(force ? "listeners+ports" : "listeners");
  }
  void UpdateTun(const config::Config&) override { seen.push_back("tun"); }
  void UpdateTunnels(const config::Config&) override { seen.push_back("tunnels"); }
  void TunnelInner() override { seen.push_back("inner"); }
  void LoadProxyProviders(const config::Config&) override { seen.push_back("proxy-providers"); }
  void PatchSelectGroup(const config::Config&) override { seen.push_back("select"); }
  void LoadRuleProviders(const config::Config&) override { seen.push_back("rule-providers"); }
  void ReclaimMemory() override { seen.push_back("reclaim"); }
  void TunnelRunning() override { seen.push_back("running"); }
  void UpdateUpdaters(const config::Config&) override { seen.push_back("updaters"); }
  void ResetResolverConnections() override { seen.push_back("reset-resolver"); }
};

const std::vector<std::string> kOrder = {
    "log-level", "suspend", "custom-ca", "experimental", "users", "proxies", "rules", "sniffer",
    "hosts", "general", "dns", "ntp", "listeners+ports", "tun", "tunnels", "inner", "proxy-providers",
    "select", "rule-providers", "reclaim", "running", "updaters", "reset-resolver"};

TEST(Apply, StepsRunInTheirFixedOrder) {
  auto cfg = config::Parse("mixed-port: 0\n");
  ASSERT_TRUE(cfg);
  RecordingSteps rec;
  ApplyConfig(*cfg, true, rec);
  EXPECT_EQ(rec.seen, kOrder);

  RecordingSteps unforced;
  ApplyConfig(*cfg, false, unforced);
  std::vector<std::string> want = kOrder;
  want[12] = "listeners";
  EXPECT_EQ(unforced.seen, want);
}

TEST(Apply, ParseAppliesOptionsAndAFailedParseAppliesNothing) {
  testing::TempDir dir;
  dir.Write("config.yaml", "mode: direct\n");
  constant::SetConfig(dir.File("config.yaml"));
  RecordingSteps rec;
  std::string seen_secret;
  std::vector<Option> options = {[](config::Config& c) { c.controller.Secret = "s3"; },
                                 [&](config::Config& c) { seen_secret = c.controller.Secret; }};
  ASSERT_FALSE(Parse("", options, rec));
  EXPECT_EQ(seen_secret, "s3");
  EXPECT_EQ(rec.seen, kOrder);

  struct Case {
    std::string file_text;
    std::string message;
  };
  const Case cases[] = {
      {"", "configuration file " + dir.File("config.yaml") + " is empty"},
      {"mode: nowhere\n", "invalid mode"},
  };
  for (const Case& c : cases) {
    dir.Write("config.yaml", c.file_text);
    RecordingSteps none;
    Error err = Parse("", {}, none);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(none.seen.empty());
  }

  constant::SetConfig(dir.File("gone.yaml"));
  RecordingSteps none;
  Error err = Parse("", {}, none);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No such file or directory"), std::string::npos) << err.Message();
  EXPECT_TRUE(none.seen.empty());
}

}  // namespace
}  // namespace veltrane::hub
