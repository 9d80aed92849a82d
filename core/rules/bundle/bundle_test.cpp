#include "core/rules/bundle/bundle.h"

#include "core/constant/path.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace veltrane::rules::bundle {
namespace {

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("7z")) GTEST_SKIP() << "7z missing (package p7zip-full)";
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
  }
  void TearDown() override {
    if (!old_.empty()) constant::SetHomeDir(old_);
  }
  // Packs the files of src (relative names) into the home directory's bundle.
  void Pack(const std::string& archiveName, std::vector<std::pair<std::string, std::string>> files) {
    testing::TempDir src;
    std::vector<std::string> argv{"7z", "a", "-bd", "-y", home.File(archiveName)};
    for (auto& [name, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(src.File(name)).parent_path());
      src.Write(name, content);
      argv.push_back(name);
    }
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(src.Path());
    auto r = testing::Run(argv);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  testing::TempDir home;
  std::string old_;
};

TEST_F(Bundle, ReadsAnEntryWhole) {
  std::string big(300000, 'x');
  Pack("bundlemrs.7z", {{"geosite/cn.txt", "example.cn\n"}, {"big.bin", big}});
  auto open = MakeBundleFile("geosite/cn.txt");
  ASSERT_TRUE(open);
  auto c = (*open)();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(std::string(c->Content.begin(), c->Content.end()), "example.cn\n");
  EXPECT_NE(c->ModTime, std::chrono::system_clock::time_point{});
  auto b = (*MakeBundleFile("big.bin"))();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Content.size(), big.size());

  auto f = Open("geosite/cn.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Stat().Size, 11);
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());
}

TEST_F(Bundle, Failures) {
  EXPECT_FALSE(MakeBundleFile(""));
  auto none = (*MakeBundleFile("a.txt"))();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("open bundle file error: ", 0), 0u) << none.error().Message();

  Pack("BundleMRS.7z", {{"a.txt", "a"}});
  auto missing = Open("b.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open path in bundle file error: open b.txt: file does not exist");

  home.Write("BundleMRS.7z", "this is not an archive");
  auto broken = Open("a.txt");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("open bundle file error: ", 0), 0u) << broken.error().Message();
}

}  // namespace
}  // namespace veltrane::rules::bundle
