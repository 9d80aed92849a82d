#include "core/component/updater/updater.h"

#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/process.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrane::updater {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Archives made by Python's zipfile and tarfile from a small script: each
// line "kind name [content]" adds a file ("f"), a directory with mode 04755
// ("d") or a symbolic link to content ("l").
constexpr const char* kMaker = R"PY(
import io, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
items = [l.split(' ', 2) for l in sys.stdin.read().splitlines() if l]
if kind == 'zip':
    with zipfile.ZipFile(out, 'w') as z:
        for it in items:
            if it[0] == 'f': z.writestr(it[1], it[2] if len(it) > 2 else '')
            elif it[0] == 'd': z.writestr(it[1].rstrip('/') + '/', '')
else:
    with tarfile.open(out, 'w:gz') as t:
        for it in items:
            ti = tarfile.TarInfo(it[1])
            data = b''
            if it[0] == 'f':
                data = (it[2] if len(it) > 2 else '').encode(); ti.size = len(data); ti.mode = 0o640
            elif it[0] == 'd':
                ti.type = tarfile.DIRTYPE; ti.mode = 0o4755
            elif it[0] == 'l':
                ti.type = tarfile.SYMTYPE; ti.linkname = it[2]
            elif it[0] == 'h':
                ti.type = tarfile.LNKTYPE; ti.linkname = it[2]
            t.addfile(ti, io.BytesIO(data))
)PY";

class UI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx-light)";
    if (!testing::HaveProgram("python3")) GTEST_SKIP() << "python3 missing (package python3)";
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
    server = std::make_unique<FileServer>();
    work.Write("maker.py", kMaker);
  }
  void TearDown() override { constant::SetHomeDir(old_); }
  std::string Archive(const std::string& kind, const std::string& spec) {
    const std::string out = work.File("out." + kind);
    auto r = testing::Run({"python3", work.File("maker.py"), kind, out}, std::chrono::seconds(30), spec);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadAll(out);
  }
  std::string Dash() { return home.File("dashboard"); }

  TempDir home, work;
  std::unique_ptr<FileServer> server;

 private:
  std::string old_;
};

TEST_F(UI, AutoDownloadFillsAnEmptyDirectoryWithoutTheTopFolder) {
  server->Put("ui.zip", Archive("zip", "d dist\nf dist/index.html <h1>v1</h1>\nf dist/assets/app.js ok\n"));
  fs::create_directories(Dash());
  UIUpdater u("dashboard", server->Url("ui.zip"), "");
  EXPECT_TRUE(u.Auto());
  u.AutoDownloadUI();
  EXPECT_EQ(ReadAll(Dash() + "/index.html"), "<h1>v1</h1>");
  EXPECT_EQ(ReadAll(Dash() + "/assets/app.js"), "ok");
  EXPECT_FALSE(fs::exists(Dash() + "/dist"));
  EXPECT_FALSE(fs::exists(home.File("downloadUI.tmp")));

  auto sub = *log::Subscribe();
  u.AutoDownloadUI();
  bool skipped = false;
  while (auto e = sub->Pop(std::chrono::milliseconds(200))) skipped |= e->Payload == "UI already exists, skip downloading";
  log::UnSubscribe(sub);
  EXPECT_TRUE(skipped);
  EXPECT_EQ(server->Requests("ui.zip", 1), 1);
}

TEST_F(UI, DownloadReplacesTheDashboardFromATarWithLinksSkipped) {
  fs::create_directories(Dash());
  std::ofstream(Dash() + "/stale.txt") << "old";
  server->Put("ui.tgz", Archive("tgz", "d www\nf www/index.html v2\nd www/sub\nf www/sub/a.css css\n"
                                       "l www/escape /etc/passwd\nh www/hard www/index.html\n"));
  UIUpdater u("", server->Url("ui.tgz"), "");
  EXPECT_FALSE(u.Auto());
  EXPECT_EQ(u.Path(), home.File("ui"));
  u.AutoDownloadUI();
  EXPECT_FALSE(fs::exists(home.File("ui")));

  UIUpdater named("dashboard", server->Url("ui.tgz"), "");
  ASSERT_FALSE(named.DownloadUI());
  EXPECT_FALSE(fs::exists(Dash() + "/stale.txt"));
  EXPECT_EQ(ReadAll(Dash() + "/index.html"), "v2");
  EXPECT_EQ(ReadAll(Dash() + "/sub/a.css"), "css");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dash() + "/escape")));
  EXPECT_FALSE(fs::exists(Dash() + "/hard"));
  struct stat st {};
  ASSERT_EQ(::stat((Dash() + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((Dash() + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Without a setting the route's download still goes to "ui".
  ASSERT_FALSE(u.DownloadUI());
  EXPECT_EQ(ReadAll(home.File("ui/index.html")), "v2");
}

TEST_F(UI, FailuresKeepTheOldDashboardWhole) {
  fs::create_directories(Dash() + "/css");
  std::ofstream(Dash() + "/index.html") << "old";
  std::ofstream(Dash() + "/css/a.css") << "old css";
  server->Put("climb.zip", Archive("zip", "f index.html new\nf ../evil.txt x\n"));
  server->Put("climb.tgz", Archive("tgz", "f index.html new\nf a/../../evil.txt x\n"));
  server->Put("page.html", "<html><body>maintenance</body></html>\n");
  server->Put("tiny", "PK\x03");
  std::string broken = Archive("zip", "f index.html new\n");
  server->Put("broken.zip", broken.substr(0, broken.size() / 2));
  server->Put("big.zip", std::string("PK\x03\x04") + std::string(kMaxUIArchive, 'x'));
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {server->Url("climb.zip"), "can't extract compressed file: invalid file path: " + home.Path() + "/evil.txt"},
      {server->Url("climb.tgz"), "can't extract compressed file: invalid file path: " + home.Path() + "/evil.txt"},
      {server->Url("page.html"), "can't extract compressed file: unknown or unsupported file type"},
      {server->Url("tiny"), "can't extract compressed file: unknown or unsupported file type"},
      {server->Url("broken.zip"), "can't extract compressed file: "},
      {server->Url("status/404"), "can't download file: unexpected status: 404 Not Found"},
      {server->Url("big.zip"), "can't download file: response body exceeds"},
      {"", "can't download file: "},
  };
  for (const auto& c : cases) {
    UIUpdater u("dashboard", c.url, "");
    Error e = u.DownloadUI();
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << c.url << ": " << e.Message();
    EXPECT_EQ(ReadAll(Dash() + "/index.html"), "old") << c.url;
    EXPECT_EQ(ReadAll(Dash() + "/css/a.css"), "old css") << c.url;
    EXPECT_FALSE(fs::exists(home.File("evil.txt")));
    EXPECT_FALSE(fs::exists(home.File("downloadUI.tmp")));
    EXPECT_FALSE(fs::exists(Dash() + ".new"));
  }
}

TEST_F(UI, TheHomeDirectoryIsNeverReplaced) {
  server->Put("ui.zip", Archive("zip", "f index.html new\n"));
  home.Write("config.yaml", "mode: rule\n");
  for (const std::string& dir : std::vector<std::string>{".", home.Path() + "/", home.Path() + "/.."}) {
    UIUpdater u(dir, server->Url("ui.zip"), "");
    Error e = u.DownloadUI();
    ASSERT_TRUE(e) << dir;
    EXPECT_NE(e.Message().find("holds the home directory"), std::string::npos) << e.Message();
    EXPECT_EQ(ReadAll(home.File("config.yaml")), "mode: rule\n");
  }
  // A directory below the home with a trailing separator is staged beside it.
  UIUpdater u("dash/", server->Url("ui.zip"), "");
  ASSERT_FALSE(u.DownloadUI());
  EXPECT_EQ(ReadAll(home.File("dash/index.html")), "new");
}

TEST(UIPaths, InDest) {
  struct Case {
    std::string target;
    bool want;
  } cases[] = {
      {"/d/a", true},        {"/d/a/b/c.js", true}, {"/d/a/../b", true}, {"/d", true},
      {"/d/../x", false},    {"/x/d/a", false},     {"/dx/a", false},    {"/d/NUL", false},
      {"/d/a/com1.txt", false}, {"/d/lpt9", false}, {"/d/com10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inDest(c.target, "/d"), c.want) << c.target;
}

TEST(UIPaths, MoveDirAcrossDevices) {
  // /dev/shm is a tmpfs of its own on most machines.
  struct stat a {}, b {};
  TempDir dst;
  if (::stat("/dev/shm", &a) != 0 || ::stat(dst.Path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  char tmpl[] = "/dev/shm/ui-move-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string src = tmpl;
  fs::create_directories(src + "/root/js");
  std::ofstream(src + "/root/index.html") << "x";
  std::ofstream(src + "/root/js/app.js") << "y";
  ::chmod((src + "/root/index.html").c_str(), 0604);
  EXPECT_FALSE(moveDir(src, dst.Path()));
  EXPECT_EQ(ReadAll(dst.File("index.html")), "x");
  EXPECT_EQ(ReadAll(dst.File("js/app.js")), "y");
  struct stat st {};
  ASSERT_EQ(::stat(dst.File("index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_FALSE(fs::exists(src + "/root/js"));
  fs::remove_all(src);
}

}  // namespace
}  // namespace veltrane::updater
