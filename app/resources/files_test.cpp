#include "app/resources/cache.h"
#include "app/resources/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tamrix::resources {
namespace {

namespace fs = std::filesystem;

TEST(ProviderFilePath, LinuxForms) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"./rules/a.yaml", "/w/rules/a.yaml"},
      {"rules/a.yaml", "/w/rules/a.yaml"},
      {".\\rules\\a.yaml", "/w/rules\\a.yaml"},  // a backslash is no separator
      {"././a", "/w/./a"},                       // one prefix only
      {"/etc/rules.yaml", "/etc/rules.yaml"},
      {"C:\\data\\a.yaml", "/w/C:\\data\\a.yaml"},  // no drive letters here
      {".", "/w/."},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderFilePath("/w", c.path), c.want) << c.path;
}

TEST(InsideWorkDir, LexicalContainment) {
  struct Case {
    const char* target;
    bool inside;
  } cases[] = {
      {"/w/a.yaml", true},       {"/w/sub/../a.yaml", true}, {"/w/../w/a", true},   {"/w", false},
      {"/w/", false},            {"/w/..", false},           {"/w/../etc/x", false}, {"/wx/a", false},
      {"/etc/passwd", false},    {"relative/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideWorkDir("/w", c.target), c.inside) << c.target;
  EXPECT_TRUE(InsideWorkDir("/w/", "/w/a"));
}

TEST(RealParentInsideWorkDir, SymlinkOutIsCaught) {
  char tmpl[] = "/tmp/tamrix-res-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  fs::path root = tmpl, work = root / "work", out = root / "out";
  fs::create_directories(work / "sub");
  fs::create_directories(out);
  fs::create_directory_symlink(out, work / "link");
  EXPECT_TRUE(RealParentInsideWorkDir(work.string(), (work / "a.yaml").string()));
  EXPECT_TRUE(RealParentInsideWorkDir(work.string(), (work / "sub/a.yaml").string()));
  EXPECT_TRUE(RealParentInsideWorkDir(work.string(), (work / "new/deeper/a.yaml").string()));
  EXPECT_FALSE(RealParentInsideWorkDir(work.string(), (work / "link/a.yaml").string()));
  EXPECT_FALSE(RealParentInsideWorkDir(work.string(), (work / "link/new/a.yaml").string()));
  fs::remove_all(root);
}

TEST(ModifiedMs, TruncatesAndRefusesBefore1970) {
  struct stat st {};
  st.st_mtim = {1700000000, 987654321};
  EXPECT_EQ(ModifiedMs(st), 1700000000987);
  st.st_mtim = {0, 999999};
  EXPECT_EQ(ModifiedMs(st), 0);
  st.st_mtim = {-1, 500000000};
  EXPECT_EQ(ModifiedMs(st), std::nullopt);
}

TEST(ReadUtf8File, RegularUtf8Only) {
  char tmpl[] = "/tmp/tamrix-res-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string d = tmpl;
  std::ofstream(d + "/ok") << "DOMAIN,例子.cn\n";
  std::ofstream(d + "/bin") << std::string("\xff\xfe\x00\x01", 4);
  std::ofstream(d + "/empty");
  EXPECT_EQ(ReadUtf8File(d + "/ok"), "DOMAIN,例子.cn\n");
  EXPECT_EQ(ReadUtf8File(d + "/empty"), "");
  EXPECT_EQ(ReadUtf8File(d + "/bin"), std::nullopt);
  EXPECT_EQ(ReadUtf8File(d), std::nullopt);
  EXPECT_EQ(ReadUtf8File(d + "/missing"), std::nullopt);
  fs::remove_all(d);
}

TEST(ProviderCache, ValidOnlyAtTheStoredTime) {
  ProviderCache c;
  EXPECT_EQ(c.Lookup("a", 1), nullptr);
  auto first = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"});
  c.Store("a", first, 1);
  EXPECT_EQ(c.Lookup("a", 1), first);
  EXPECT_EQ(c.Lookup("a", 2), nullptr);
  EXPECT_EQ(c.Lookup("A", 1), nullptr);
  // A holder keeps its list when the entry is replaced or removed.
  auto held = c.Lookup("a", 1);
  c.Store("a", std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"y"}), 2);
  EXPECT_EQ((*c.Lookup("a", 2))[0], "y");
  c.Remove("a");
  c.Remove("never");
  EXPECT_EQ(c.Lookup("a", 2), nullptr);
  EXPECT_EQ((*held)[0], "x");
}

TEST(ProviderCache, ConcurrentReadersAndWriters) {
  ProviderCache c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(i % 7);
        name.insert(name.begin(), 'p');
        if (t % 2) {
          c.Store(name, std::make_shared<const std::vector<std::string>>(1, name), i);
        } else if (auto l = c.Lookup(name, i)) {
          EXPECT_EQ((*l)[0], name);
        }
        if (i % 13 == 0) c.Remove(name);
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace tamrix::resources
