#include "app/entry/entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tamrix::entry {
namespace {

namespace fs = std::filesystem;

TEST(DotEnv, Lines) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(*ParseDotEnvLine(""), P());
  EXPECT_EQ(*ParseDotEnvLine("  # comment"), P());
  EXPECT_EQ(*ParseDotEnvLine("A=1"), P({"A", "1"}));
  EXPECT_EQ(*ParseDotEnvLine("export B = two words # note"), P({"B", "two words"}));
  EXPECT_EQ(*ParseDotEnvLine("C=\"quoted # not a comment\\n\""), P({"C", "quoted # not a comment\n"}));
  EXPECT_EQ(*ParseDotEnvLine("D='single'"), P({"D", "single"}));
  EXPECT_EQ(*ParseDotEnvLine("E="), P({"E", ""}));
  for (auto bad : {"novalue", "=x", "1A=x", "A B=x", "F=\"open", "G='x' y"}) EXPECT_FALSE(ParseDotEnvLine(bad).ok()) << bad;
}

struct Tree {
  Tree() {
    char t[] = "/tmp/tamrix-dotenv-XXXXXX";
    root = mkdtemp(t);
    fs::create_directories(root + "/a/b");
  }
  ~Tree() {
    for (auto v : {"TAMRIX_T_ONE", "TAMRIX_T_TWO", "TAMRIX_T_THREE", "TAMRIX_T_SET"}) unsetenv(v);
    fs::remove_all(root);
  }
  std::string root;
};

TEST(DotEnv, TheFirstFileUpTheTreeLoadsAndTheEnvironmentWins) {
  Tree t;
  std::ofstream(t.root + "/a/.env") << "TAMRIX_T_ONE=1\nTAMRIX_T_SET=from-file\n";
  std::ofstream(t.root + "/.env") << "TAMRIX_T_TWO=never\n";
  setenv("TAMRIX_T_SET", "from-env", 1);
  auto set = LoadDotEnv(t.root + "/a/b");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_STREQ(std::getenv("TAMRIX_T_ONE"), "1");
  EXPECT_STREQ(std::getenv("TAMRIX_T_SET"), "from-env");
  EXPECT_EQ(std::getenv("TAMRIX_T_TWO"), nullptr);
}

TEST(DotEnv, AMalformedLineEndsTheLoad) {
  Tree t;
  std::ofstream(t.root + "/.env") << "TAMRIX_T_ONE=1\nTAMRIX_T_TWO=2\nnot a line\nTAMRIX_T_THREE=3\n";
  LoadDotEnv(t.root);
  EXPECT_STREQ(std::getenv("TAMRIX_T_ONE"), "1");
  EXPECT_STREQ(std::getenv("TAMRIX_T_TWO"), "2");
  EXPECT_EQ(std::getenv("TAMRIX_T_THREE"), nullptr);
}

TEST(DotEnv, AFileOthersCanWriteIsNotRead) {
  Tree t;
  std::string f = t.root + "/.env";
  std::ofstream(f) << "TAMRIX_T_ONE=planted\n";
  chmod(f.c_str(), 0666);
  EXPECT_TRUE(LoadDotEnv(t.root).empty());
  EXPECT_EQ(std::getenv("TAMRIX_T_ONE"), nullptr);
  if (geteuid() == 0) {
    chmod(f.c_str(), 0644);
    ASSERT_EQ(chown(f.c_str(), 12345, 12345), 0);
    EXPECT_TRUE(LoadDotEnv(t.root).empty());
  }
}

TEST(Flags, TestBridgeNeedsItsOwnFlag) {
  EXPECT_EQ(ParseFlags({"tamrix"}).test_bridge_file, "");
  EXPECT_EQ(ParseFlags({"tamrix", "--autostart", "--test-bridge=/tmp/x.json"}).test_bridge_file, "/tmp/x.json");
}

}  // namespace
}  // namespace tamrix::entry
