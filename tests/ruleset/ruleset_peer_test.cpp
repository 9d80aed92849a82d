// Rule sets end to end: the engine's convert-ruleset command checked with
// the zstd tool, an HTTP rule provider fetching from a loopback nginx and
// restarting from its cached file, a provider taking its first content from
// a bundle made with 7z, and configurations with rule providers tested by
// the engine binary.
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/bundle/bundle.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/testing/async.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrane {
namespace {

using testing::FileServer;
using testing::TempDir;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

testing::RunResult Convert(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kEngine, "convert-ruleset"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv);
}

TEST(ConvertRuleset, BinaryFormThroughTheEngine) {
  if (!testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd missing (package zstd)";
  TempDir dir;
  dir.Write("ab.txt", "a.com\nb.com\n");
  ASSERT_EQ(Convert({"domain", "text", dir.File("ab.txt"), dir.File("ab.mrs")}).status, 0);
  auto plain = testing::Run({"zstd", "-dc", dir.File("ab.mrs")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Magic, behaviour 0, count 2, no extra field, then the worked example's body.
  const std::string want = std::string("MRS\x01\x00", 5) + std::string("\0\0\0\0\0\0\0\x02", 8) + std::string(8, '\0') +
                           std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x60\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\x1C\xAA"
                                       "\0\0\0\0\0\0\0\x06moc.ab",
                                       47);
  EXPECT_EQ(plain.out, want);
  ASSERT_EQ(Convert({"domain", "mrs", dir.File("ab.mrs"), dir.File("back.txt")}).status, 0);
  EXPECT_EQ(ReadAll(dir.File("back.txt")), "a.com\nb.com\n");

  dir.Write("ips.yaml", "payload:\n  - 10.0.0.0/24\n  - '10.0.1.0/24'\n  - 2001:db8::/32\n  - bad\n");
  ASSERT_EQ(Convert({"ipcidr", "yaml", dir.File("ips.yaml"), dir.File("ips.mrs")}).status, 0);
  ASSERT_EQ(Convert({"ipcidr", "mrs", dir.File("ips.mrs"), dir.File("ips.txt")}).status, 0);
  EXPECT_EQ(ReadAll(dir.File("ips.txt")), "10.0.0.0/23\n2001:db8::/32\n");

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"domain", "text", dir.File("ab.txt")}, "Usage: convert-ruleset <behavior> <format> <source file> <target file>"},
      {{"classical", "text", dir.File("ab.txt"), dir.File("x")}, "invalid format"},
      {{"domain", "json", dir.File("ab.txt"), dir.File("x")}, "unsupported format type: json"},
      {{"domain", "mrs", dir.File("ips.mrs"), dir.File("x")}, "invalid behavior"},
      {{"domain", "text", dir.File("ab.txt"), "/dev/full"}, "write /dev/full: No space left on device"},
      {{"domain", "mrs", dir.File("ab.mrs"), "/dev/full"}, "write /dev/full: No space left on device"},
  };
  for (const auto& b : bad) {
    auto r = Convert(b.args);
    EXPECT_EQ(r.status, 1) << b.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
}

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
  }
  void TearDown() override { constant::SetHomeDir(old_); }
  Result<constant::provider::RuleProviderPtr> Parse(const std::string& yaml) {
    auto v = yaml::Parse(yaml);
    EXPECT_TRUE(v && v->IsMapping()) << yaml;
    return rules::provider::ParseRuleProvider("p", v->AsMapping(), rules::ParseRuleFunction(),
                                              rules::bundle::MakeBundleFile, io.get_executor());
  }
  std::string Mrs(const std::string& text) {
    TempDir d;
    d.Write("in.txt", text);
    EXPECT_EQ(Convert({"domain", "text", d.File("in.txt"), d.File("out.mrs")}).status, 0);
    return ReadAll(d.File("out.mrs"));
  }

  TempDir home;
  asio::io_context io;

 private:
  std::string old_;
};

TEST_F(Providers, HttpProviderFetchesAndRestartsFromItsFile) {
  if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx)";
  FileServer server;
  const std::string served = Mrs("+.ads.example\ntrack.example.org\n");
  server.Put("ads.mrs", served);
  const std::string url = server.Url("ads.mrs");
  const std::string entry = "type: http\nbehavior: domain\nformat: mrs\nurl: " + url + "\n";
  {
    auto p = Parse(entry);
    ASSERT_TRUE(p) << p.error().Message();
    Error e = testing::RunCo(io, (*p)->Initial());
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ((*p)->Count(), 2u);
    constant::Metadata m;
    m.Host = "x.ads.example";
    EXPECT_TRUE((*p)->Match(m, {}));
    std::static_pointer_cast<rules::provider::RuleSetProvider>(*p)->Close();
  }
  // Kept under the home directory by the MD5 of its address.
  EXPECT_EQ(ReadAll(home.File("rules/" + Md5Hex(url))), served);
  EXPECT_EQ(server.Requests("ads.mrs"), 1);

  auto again = Parse(entry);
  ASSERT_TRUE(again);
  ASSERT_FALSE(testing::RunCo(io, (*again)->Initial()));
  EXPECT_EQ((*again)->Count(), 2u);
  EXPECT_EQ(server.Requests("ads.mrs"), 1);
  std::static_pointer_cast<rules::provider::RuleSetProvider>(*again)->Close();

  // A failing source at the first load leaves the payload in force.
  auto broken = Parse("type: http\nbehavior: domain\nformat: mrs\npath: broken.mrs\nurl: " + server.Url("status/500") +
                      "\npayload: [seed.example]\n");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(testing::RunCo(io, (*broken)->Initial()));
  EXPECT_EQ((*broken)->Count(), 1u);
  std::static_pointer_cast<rules::provider::RuleSetProvider>(*broken)->Close();
}

TEST_F(Providers, FirstContentFromA7zBundle) {
  if (!testing::HaveProgram("7z")) GTEST_SKIP() << "7z missing (package p7zip-full)";
  TempDir src;
  std::filesystem::create_directories(src.File("geosite"));
  src.Write("geosite/cn.mrs", Mrs("+.example.cn\n"));
  auto r = testing::Run({"7z", "a", "-bd", "-y", home.File("BundleMRS.7z"), src.File("geosite")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto sub = *log::Subscribe();
  auto p = Parse("type: file\nbehavior: domain\nformat: mrs\npath: cn.mrs\npath-in-bundle: geosite/cn.mrs\n");
  ASSERT_TRUE(p) << p.error().Message();
  Error e = testing::RunCo(io, (*p)->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ((*p)->Count(), 1u);
  EXPECT_EQ(ReadAll(home.File("cn.mrs")), ReadAll(src.File("geosite/cn.mrs")));
  bool extracted = false;
  while (auto ev = sub->TryPop()) extracted = extracted || ev->Payload == "[Provider] p extract successful from bundle file";
  EXPECT_TRUE(extracted);
  log::UnSubscribe(sub);
  std::static_pointer_cast<rules::provider::RuleSetProvider>(*p)->Close();

  auto missing = Parse("type: file\nbehavior: domain\nformat: mrs\npath: other.mrs\npath-in-bundle: nope.mrs\n");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(testing::RunCo(io, (*missing)->Initial()));
  std::static_pointer_cast<rules::provider::RuleSetProvider>(*missing)->Close();
}

TEST(EngineRuleProviders, ConfigurationTest) {
  TempDir home;
  home.Write("ads.txt", "+.ads.example\n");
  auto run = [&](const std::string& providers) {
    home.Write("config.yaml", "rule-providers:\n" + providers +
                                  "rules:\n  - RULE-SET,ads,REJECT\n  - RULE-SET,lan,DIRECT,src\n  - MATCH,DIRECT\n");
    return testing::Run({kEngine, "-t", "-d", home.Path(), "-f", home.File("config.yaml")});
  };
  auto ok = run("  ads: {type: file, behavior: domain, format: text, path: ads.txt}\n"
                "  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("test is successful"), std::string::npos) << ok.out;

  auto bad = run("  ads: {type: File, behavior: domain}\n  lan: {type: inline, behavior: ipcidr}\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("unsupported vehicle type: File"), std::string::npos) << bad.out;
  auto missing = run("  lan: {type: inline, behavior: ipcidr}\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("rule set [ads] not found"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace veltrane
