#include "core/cmd/flags.h"
#include "core/cmd/shell.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace veltrane::cmd {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Flags, TableNamesEnvironmentAndHelpTexts) {
  struct Row {
    const char* name;
    const char* env;
    const char* usage;
  };
  const Row rows[] = {
      {"d", "VEXEL_HOME_DIR", "set configuration directory"},
      {"f", "VEXEL_CONFIG_FILE", "specify configuration file"},
      {"config", "VEXEL_CONFIG_STRING", "specify base64-encoded configuration string"},
      {"age-secret-key", "VEXEL_AGE_SECRET_KEY", "specify age secret key to decrypt configuration"},
      {"ext-ui", "VEXEL_OVERRIDE_EXTERNAL_UI_DIR", "override external ui directory"},
      {"ext-ctl", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER", "override external controller address"},
      {"ext-ctl-tls", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_TLS", "override external controller tls address"},
      {"ext-ctl-unix", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", "override external controller unix address"},
      {"ext-ctl-pipe", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_PIPE", "override external controller pipe address"},
      {"ext-ctl-routing-mark", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_ROUTING_MARK",
       "override external controller routing mark"},
      {"secret", "VEXEL_OVERRIDE_SECRET", "override secret for RESTful API"},
      {"post-up", "VEXEL_POST_UP", "set post-up script"},
      {"post-down", "VEXEL_POST_DOWN", "set post-down script"},
      {"m", "", "set geodata mode"},
      {"v", "", "show current version of kelvan"},
      {"t", "", "test configuration and exit"},
  };
  const auto& table = FlagTable();
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, rows[i].name);
    EXPECT_EQ(table[i].env, rows[i].env);
    EXPECT_EQ(table[i].usage, rows[i].usage);
    EXPECT_NE(Usage("prog").find(rows[i].usage), std::string::npos);
  }
}

TEST(Flags, EnvironmentDefaultsAndCommandLineValues) {
  Flags f;
  auto env = FakeEnv({{"VEXEL_HOME_DIR", "/h"},
                      {"VEXEL_OVERRIDE_SECRET", "envsecret"},
                      {"VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_ROUTING_MARK", "-7"}});
  ParseResult r = ParseFlags({"-f", "a.yaml", "--secret=cli", "-t", "-m=false", "rest", "-v"}, env, &f);
  ASSERT_EQ(r.outcome, ParseOutcome::kOk) << r.message;
  EXPECT_EQ(f.HomeDir, "/h");
  EXPECT_EQ(f.ConfigFile, "a.yaml");
  EXPECT_EQ(f.Secret, "cli");
  EXPECT_EQ(f.ExternalControllerRoutingMark, -7);
  EXPECT_TRUE(f.TestConfig);
  EXPECT_FALSE(f.GeodataMode);
  EXPECT_FALSE(f.Version);  // after the first non-flag
  EXPECT_EQ(r.rest, (std::vector<std::string>{"rest", "-v"}));

  for (const char* bad : {"x1", "12abc"}) {
    Flags g;
    EXPECT_EQ(ParseFlags({}, FakeEnv({{"VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_ROUTING_MARK", bad}}), &g).outcome,
              ParseOutcome::kOk);
    EXPECT_EQ(g.ExternalControllerRoutingMark, 0) << bad;
  }
}

TEST(Flags, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* message;
  };
  const Case cases[] = {
      {{"-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-f"}, ParseOutcome::kError, "flag needs an argument: -f"},
      {{"-t=maybe"}, ParseOutcome::kError, "invalid boolean value \"maybe\" for -t: parse error"},
      {{"-ext-ctl-routing-mark", "x"}, ParseOutcome::kError, "invalid value \"x\" for flag -ext-ctl-routing-mark: parse error"},
      {{"---f"}, ParseOutcome::kError, "bad flag syntax: ---f"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    Flags f;
    ParseResult r = ParseFlags(c.args, FakeEnv({}), &f);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(ExecShell, OutputAndFailure) {
  auto ok = ExecShell("echo out; echo err >&2");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "out\nerr\n");
  auto bad = ExecShell("echo broken; exit 3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exit status 3, broken\n");
}

}  // namespace
}  // namespace veltrane::cmd
