#include "app/atomicfile/atomicfile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tamrix::atomicfile {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "atomicfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(AtomicFile, ReplacesTheFileWholeWithTheAskedMode) {
  struct Case {
    std::optional<std::string> old;  // nullopt: no file before
    std::string bytes;
    mode_t mode;
    mode_t umask;
  } cases[] = {
      {std::nullopt, "fresh", 0600, 022},
      {std::string(4096, 'x'), "shorter", 0644, 077},  // no tail of the old text is left
      {std::string("short"), std::string(200000, 'y'), 0600, 0},
      {std::string("old"), "", 0640, 022},
  };
  for (const auto& c : cases) {
    std::string path = Path("settings.json");
    fs::remove(path);
    if (c.old) Put(path, *c.old);
    mode_t saved = ::umask(c.umask);
    auto r = WriteReplacing(path, c.bytes, c.mode);
    ::umask(saved);
    ASSERT_TRUE(r.ok()) << r.error().step << " " << r.error().code.message();
    EXPECT_EQ(Read(path), c.bytes);
    EXPECT_EQ(Mode(path), c.mode) << "the umask neither widens nor narrows the mode";
    EXPECT_EQ(Names(), std::set<std::string>{"settings.json"}) << "no temporary file is left";
  }
}

TEST_F(AtomicFile, ALinkInPlaceOfTheFileIsReplacedNotWrittenThrough) {
  std::string other = Path("other");
  Put(other, "keep");
  fs::create_symlink(other, Path("settings.json"));
  ASSERT_TRUE(WriteReplacing(Path("settings.json"), "new", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(Path("settings.json")));
  EXPECT_EQ(Read(Path("settings.json")), "new");
  EXPECT_EQ(Read(other), "keep");
}

// A write that stops part way (the file size limit) leaves the old file as
// it was and no part-written temporary file behind.
TEST_F(AtomicFile, AFailedWriteLeavesTheOldFile) {
  std::string path = Path("settings.json");
  Put(path, "previous");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WriteReplacing(path, std::string(65536, 'z'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, "write");
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_EQ(Read(path), "previous");
  EXPECT_EQ(Names(), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFile, FailuresNameTheirStep) {
  // No folder to put the temporary file in.
  auto missing = WriteReplacing(Path("absent/settings.json"), "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, "write");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().tmp_path.rfind(Path("absent/settings.json."), 0), 0u) << missing.error().tmp_path;

  // A non-empty folder where the file belongs: the rename fails, the
  // temporary file goes and the folder stays.
  fs::create_directories(Path("settings.json/occupied"));
  auto occupied = WriteReplacing(Path("settings.json"), "x", 0600);
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error().step, "rename");
  EXPECT_FALSE(fs::exists(occupied.error().tmp_path));
  EXPECT_TRUE(fs::is_directory(Path("settings.json/occupied")));
  EXPECT_EQ(Names(), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFile, TheTwoStepsApart) {
  std::string tmp = Path("live.tmp");
  std::string live = Path("live");
  Put(live, "old");
  ASSERT_FALSE(WriteFlushed(tmp, "new text", 0600));
  EXPECT_EQ(Read(live), "old") << "nothing changes before the rename";
  ASSERT_FALSE(RenameDurably(tmp, live));
  EXPECT_EQ(Read(live), "new text");
  EXPECT_EQ(Mode(live), 0600u);
  EXPECT_EQ(Names(), std::set<std::string>{"live"});
  // Neither step follows a link or reports a failed rename as done.
  fs::create_symlink(Path("elsewhere"), tmp);
  EXPECT_EQ(WriteFlushed(tmp, "x", 0600), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
  EXPECT_EQ(RenameDurably(Path("absent"), live), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Read(live), "new text");
}

}  // namespace
}  // namespace tamrix::atomicfile
