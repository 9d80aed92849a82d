// The engine's age subcommand and -age-secret-key, against age and age-keygen.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

namespace vt = veltrane::testing;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AgeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::HaveProgram("age") || !vt::HaveProgram("age-keygen")) GTEST_SKIP() << "age (package age) is missing";
  }
  vt::RunResult Engine(std::vector<std::string> args) {
    args.insert(args.begin(), VELTRANE_ENGINE_BINARY);
    return vt::Run(args);
  }
  vt::TempDir dir;
};

TEST_F(AgeEngine, KeygenEncryptAndDecrypt) {
  auto kg = Engine({"age", "keygen"});
  ASSERT_EQ(kg.status, 0) << kg.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kg.out, m, std::regex("# public key: (\\S+)\n(AGE-SECRET-KEY-1\\S+)\n")));
  const std::string pub = m[1], sec = m[2];
  dir.Write("key.txt", sec + "\n");
  EXPECT_EQ(vt::Run({"age-keygen", "-y", dir.File("key.txt")}).out, pub + "\n");

  dir.Write("plain.yaml", "mixed-port: 17890\n");
  auto enc = Engine({"age", "encrypt", pub, dir.File("plain.yaml"), dir.File("ours.age")});
  ASSERT_EQ(enc.status, 0) << enc.err;
  auto d = vt::Run({"age", "-d", "-i", dir.File("key.txt"), dir.File("ours.age")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "mixed-port: 17890\n");

  // Their files in both formats: binary is age's default.
  for (bool armored : {true, false}) {
    SCOPED_TRACE(armored ? "armored" : "binary");
    std::vector<std::string> argv = {"age", "-r", pub, "-o", dir.File("theirs.age"), dir.File("plain.yaml")};
    if (armored) argv.insert(argv.begin() + 1, "-a");
    ASSERT_EQ(vt::Run(argv).status, 0);
    auto dec = Engine({"age", "decrypt", sec, dir.File("theirs.age"), dir.File("out.yaml")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(Read(dir.File("out.yaml")), "mixed-port: 17890\n");
  }

  // A file in neither format is refused, and nothing is written.
  auto plain = Engine({"age", "decrypt", sec, dir.File("plain.yaml"), dir.File("copy.yaml")});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "age: " + dir.File("plain.yaml") +
                           " is not an age file (neither binary \"age-encryption.org/v1\" nor armored)\n");
  EXPECT_FALSE(std::ifstream(dir.File("copy.yaml")).good());
}

TEST_F(AgeEngine, EncryptedConfigurationWithTheFlag) {
  ASSERT_EQ(vt::Run({"age-keygen", "-o", dir.File("key.txt")}).status, 0);
  const std::string file = Read(dir.File("key.txt"));
  const size_t at = file.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  const std::string key = file.substr(at, file.find('\n', at) - at);
  const std::string pub = vt::Run({"age-keygen", "-y", dir.File("key.txt")}).out;
  dir.Write("plain.yaml", "mixed-port: 17891\nlog-level: info\n");
  for (bool armored : {false, true}) {
    SCOPED_TRACE(armored ? "armored" : "binary");
    std::vector<std::string> argv = {"age", "-r", pub.substr(0, pub.size() - 1), "-o", dir.File("config.age"),
                                     dir.File("plain.yaml")};
    if (armored) argv.insert(argv.begin() + 1, "-a");
    ASSERT_EQ(vt::Run(argv).status, 0);
    auto ok = Engine({"-d", dir.Path(), "-f", dir.File("config.age"), "-t", "-age-secret-key", key});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("test is successful"), std::string::npos) << ok.out << ok.err;
  }

  // A broken key is reported without its text, and the file does not open.
  std::string broken = key.substr(0, key.size() - 3) + "QQQ";
  auto bad = Engine({"-d", dir.Path(), "-f", dir.File("config.age"), "-t", "-age-secret-key", broken});
  EXPECT_NE(bad.status, 0);
  const std::string all = bad.out + bad.err;
  EXPECT_NE(all.find("Parse age-secret-key error: malformed secret key at line 1"), std::string::npos) << all;
  EXPECT_NE(all.find("decrypt config error"), std::string::npos) << all;
  EXPECT_EQ(all.find(broken.substr(16, 30)), std::string::npos) << all;
}

}  // namespace
