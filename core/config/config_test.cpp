#include "core/config/config.h"

#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace veltrane::config {
namespace {

TEST(ConfigDefaults, EmptyDocumentYieldsEveryDefault) {
  for (std::string_view doc : {"", "# nothing\n", "~\n"}) {
    auto cfg = Parse(doc);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    const General& g = cfg->general;
    EXPECT_EQ(g.Port, 0);
    EXPECT_EQ(g.MixedPort, 0);
    EXPECT_EQ(g.BindAddress, "*");
    EXPECT_EQ(g.LanAllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_TRUE(g.LanDisAllowedIPs.empty());
    EXPECT_FALSE(g.AllowLan);
    EXPECT_EQ(g.Mode, tunnel::TunnelMode::kRule);
    EXPECT_EQ(g.LogLevel, log::LogLevel::kInfo);
    EXPECT_EQ(g.FindProcessMode, tunnel::FindProcessMode::kStrict);
    EXPECT_TRUE(g.IPv6);
    EXPECT_EQ(g.GeoUpdateInterval, 24);
    EXPECT_EQ(g.GeodataLoader, "memconservative");
    EXPECT_EQ(g.GeositeMatcher, "");
    EXPECT_TRUE(g.ETagSupport);
    EXPECT_EQ(g.GlobalUA, "vexel.orbis/" + std::string(constant::EngineVersion));
    EXPECT_EQ(g.KeepAliveIdle, 0);
    EXPECT_FALSE(g.DisableKeepAlive);
    EXPECT_TRUE(cfg->Rules.empty());
    EXPECT_TRUE(cfg->Users.empty());
    EXPECT_TRUE(cfg->controller.ExternalController.empty());
    EXPECT_FALSE(cfg->controller.ExternalUIURL.empty());
  }
}

TEST(ConfigDefaults, GeodataModeFollowsTheEngineSwitch) {
  SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  auto set = UnmarshalRawConfig("geodata-mode: false\n");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->GeodataMode);
  SetGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(ConfigRead, KeysReplaceDefaultsAndNullsEmptyLists) {
  auto cfg = Parse(
      "mixed-port: 7890\n"
      "allow-lan: true\n"
      "mode: GLOBAL\n"
      "log-level: Warning\n"
      "find-process-mode: off\n"
      "lan-allowed-ips: [10.0.0.0/8]\n"
      "authentication: [\"alice:pa:ss\", \"bob:x\", \"nocolon\"]\n"
      "rules: [\"MATCH,DIRECT\"]\n"
      "unknown-key: 1\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->general.MixedPort, 7890);
  EXPECT_TRUE(cfg->general.AllowLan);
  EXPECT_EQ(cfg->general.Mode, tunnel::TunnelMode::kGlobal);
  EXPECT_EQ(cfg->general.LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(cfg->general.FindProcessMode, tunnel::FindProcessMode::kOff);
  EXPECT_EQ(cfg->general.LanAllowedIPs, (std::vector<std::string>{"10.0.0.0/8"}));
  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[0].Name, "alice");
  EXPECT_EQ(cfg->Users[0].Password, "pa:ss");
  EXPECT_EQ(cfg->Users[1].Name, "bob");
  ASSERT_EQ(cfg->Rules.size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->RuleType(), constant::RuleType::kMatch);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "DIRECT");

  auto nulled = Parse("lan-allowed-ips: ~\nbind-address: ~\n");
  ASSERT_TRUE(nulled) << nulled.error().Message();
  EXPECT_TRUE(nulled->general.LanAllowedIPs.empty());
  EXPECT_EQ(nulled->general.BindAddress, "*");
}

TEST(ConfigRead, EnumerationMessages) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"mode: fast\n", "invalid mode"},
      {"log-level: loud\n", "invalid log-level"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Message(), c.message) << c.doc;
  }
}

TEST(ConfigController, ChecksOfTheControlApiSection) {
  constant::SetHomeDir("/srv/home");
  struct Case {
    const char* doc;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"external-ui: ui\n", ""},
      {"external-ui-name: dash\n", ""},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"external-ui-name: /abs\n", "external UI name is not local: /abs"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    if (*c.message == 0) {
      EXPECT_TRUE(cfg) << c.doc << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.doc;
      EXPECT_EQ(cfg.error().Message(), c.message);
    }
  }
  auto outside = Parse("external-ui: /etc/ui\n");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Message().find("path is not subpath of home directory or SAFE_PATHS: /etc/ui"),
            std::string::npos)
      << outside.error().Message();
}

TEST(ConfigInit, CreatesTheDirectoryAndTheStarterFileOnce) {
  testing::TempDir tmp;
  const std::string tmpl = tmp.Path();
  std::string home = tmpl + "/a/b";
  std::string file = home + "/config.yaml";
  constant::SetConfig(file);
  ASSERT_FALSE(Init(home));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "mixed-port: 7890");

  {
    std::ofstream out(file);
    out << "port: 1\n";
  }
  ASSERT_FALSE(Init(home));
  std::ifstream again(file);
  std::stringstream ss2;
  ss2 << again.rdbuf();
  EXPECT_EQ(ss2.str(), "port: 1\n");

  constant::SetConfig(std::string(tmpl) + "/missing-dir/config.yaml");
  Error err = Init(home);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("can't create file " + std::string(tmpl) + "/missing-dir/config.yaml: ", 0), 0u);
}

}  // namespace
}  // namespace veltrane::config
