#include "app/autostart/autostart.h"

#include "app/config/settings.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/paths/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tamrix::autostart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Runs argv and answers its exit code (-1 when it could not run).
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(EntryName, FileStemElseTheDefault) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/opt/t/tamrix", "tamrix"}, {"/opt/t/app.exe", "app"}, {"/opt/t/a.b.c", "a.b"},
      {"/opt/t/.hidden", ".hidden"}, {"/opt/t/..", ".."}, {"/", "veltrane"}, {"/opt/t/\xff.bin", "veltrane"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryName(c.path), c.name) << c.path;
}

TEST(Entry, ExecQuotingFollowsTheDesktopFileRules) {
  EXPECT_EQ(ExecArg("/opt/t/tamrix"), R"("/opt/t/tamrix")");
  // Exec quoting, then the string value's own escaping of backslashes.
  EXPECT_EQ(ExecArg(R"(/a "b" $c `d` \e 5%)"), R"("/a \\"b\\" \\$c \\`d\\` \\\\e 5%%")");
}

// The entry as a desktop launches it: exactly the path and --autostart.
TEST(Entry, ValidatesAndLaunchesTheExactArguments) {
  headless::Harness h;
  std::string dir = h.root() + "/odd dir & \"q\" $HOME 100% `x` \\b";
  fs::create_directories(dir);
  std::string exe = dir + "/run me";
  std::string out = h.root() + "/argv.json";
  std::ofstream(exe) << "#!/usr/bin/python3\nimport json, sys\nopen(" << '"' << out << '"'
                     << ", 'w').write(json.dumps(sys.argv))\n";
  ::chmod(exe.c_str(), 0755);
  std::string entry = h.root() + "/tamrix.desktop";
  std::ofstream(entry) << DesktopEntry(exe, "TAMRIX");

  if (RunProgram({"desktop-file-validate", "--help"}) == 0) {
    EXPECT_EQ(RunProgram({"desktop-file-validate", entry}), 0) << ReadAll(entry);
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (desktop-file-utils)";
  }
  std::string script = "import gi\ngi.require_version('Gio', '2.0')\nfrom gi.repository import Gio\n"
                       "app = Gio.DesktopAppInfo.new_from_filename(" +
                       std::string("'") + entry + "')\nassert app.launch([], None)\n";
  ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", script}), 0);
  // The launched program writes its arguments: wait until they are whole.
  auto argv = json::Read(ReadAll(out));
  for (int i = 0; i < 1500 && !argv; ++i) {
    std::this_thread::sleep_for(20ms);
    argv = json::Read(ReadAll(out));
  }
  ASSERT_TRUE(argv) << ReadAll(out);
  EXPECT_EQ(json::Write(*argv), json::Write(boost::json::array{boost::json::string(exe), "--autostart"}));
}

class Autostart : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    st->doc = config::DefaultSettings();
    h.app().state().Manage(st);
    h.app().state().Manage<config::AutostartReconciler>(std::make_shared<Reconciler>());
  }
  std::string Entry(std::string_view suffix = "") const {
    return h.root() + "/home/.config/autostart/tamrix" + std::string(suffix) + ".desktop";
  }
  headless::Harness h;
  std::shared_ptr<config::SettingsState> st = std::make_shared<config::SettingsState>();
};

TEST_F(Autostart, ReconcileTable) {
  struct Case {
    bool autostart, admin, entry;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (const auto& c : cases) {
    st->doc.general.autostart = c.autostart;
    st->doc.general.admin_autostart = c.admin;
    ReconcileAutostart(h.handle());
    EXPECT_EQ(Exists(Entry()), c.entry) << c.autostart << c.admin;
  }
  st->doc.general = {};
  ReconcileAutostart(h.handle());
  struct stat s {};
  ASSERT_EQ(::stat(Entry().c_str(), &s), 0);
  EXPECT_NE(ReadAll(Entry()).find("Exec=\"" + h.ResourceDir() + "/tamrix\" --autostart\n"), std::string::npos);
}

TEST_F(Autostart, AdminEntryFollowsTheGrant) {
  st->doc.general.autostart = false;
  int grants = 0;
  Rights refused{[](App&) { return false; }, [&](App&) -> AppResult<void> {
                   ++grants;
                   return Fail(AppError::Internal("elevation was not granted"));
                 }};
  auto before = st->doc;
  auto r = AdminAutostartSet(h.handle(), *st, true, refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "internal: admin autostart task was not created (UAC declined or blocked)");
  EXPECT_EQ(grants, 1);
  EXPECT_EQ(st->doc, before);
  EXPECT_FALSE(Exists(Entry("-admin")));

  Rights no_pkexec{[](App&) { return false; }, [](App&) -> AppResult<void> {
                     return Fail(AppError::Internal("spawn pkexec failed: No such file or directory (os error 2)"));
                   }};
  EXPECT_EQ(AdminAutostartSet(h.handle(), *st, true, no_pkexec).error().Display(),
            "internal: schtasks create spawn failed: No such file or directory (os error 2)");

  Rights granted{[](App&) { return false; }, [](App&) -> AppResult<void> { return {}; }};
  auto on = AdminAutostartSet(h.handle(), *st, true, granted);
  ASSERT_TRUE(on.ok()) << on.error().Display();
  EXPECT_TRUE(st->doc.general.autostart);
  EXPECT_TRUE(st->doc.general.admin_autostart);
  EXPECT_TRUE(Exists(Entry("-admin")));
  EXPECT_FALSE(Exists(Entry()));

  // Off again: the task goes, the plain entry comes back through the save.
  Rights unused{[](App&) { return true; }, [](App&) -> AppResult<void> { return Fail(AppError::Internal("no")); }};
  ASSERT_TRUE(AdminAutostartSet(h.handle(), *st, false, unused).ok());
  EXPECT_FALSE(st->doc.general.admin_autostart);
  EXPECT_TRUE(st->doc.general.autostart);
  EXPECT_FALSE(Exists(Entry("-admin")));
  EXPECT_TRUE(Exists(Entry()));
  // Turning off what is not there succeeds.
  ASSERT_TRUE(AdminAutostartSet(h.handle(), *st, false, unused).ok());
}

}  // namespace
}  // namespace tamrix::autostart
