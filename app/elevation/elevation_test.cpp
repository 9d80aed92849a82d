// TUN rights with a stand-in pkexec on PATH: it refuses, or runs the
// command it was given (the test runs as root, as pkexec's target does).
#include "app/elevation/elevation.h"

#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"
#include "app/kernel/test_fixture.h"
#include "app/process/child.h"
#include "app/sysproxy/sysproxy.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tamrix::elevation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::testing::WaitUntil;

TEST(ResumeFlag, OnlyTheWholeArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool found;
  } cases[] = {
      {{"tamrix", "--resume-tun"}, true},     {{"tamrix", "--autostart", "--resume-tun"}, true},
      {{"tamrix", "--resume-tunnel"}, false}, {{"tamrix", "--RESUME-TUN"}, false},
      {{"tamrix", "--resume-tun="}, false},   {{"tamrix", " --resume-tun"}, false},
      {{"tamrix"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasResumeFlag(c.args), c.found) << c.args.back();
}

TEST(Grantable, ARegularFileOnlyItsOwnerCanWrite) {
  headless::Harness h;
  std::string f = h.root() + "/engine";
  std::ofstream(f) << "x";
  ::chmod(f.c_str(), 0755);
  EXPECT_TRUE(CheckGrantable(f).ok());
  ::chmod(f.c_str(), 0775);
  EXPECT_FALSE(CheckGrantable(f).ok());
  ::chmod(f.c_str(), 0757);
  EXPECT_EQ(CheckGrantable(f).error().Display(),
            "internal: the engine program " + f + " must be a regular file writable by its owner alone");
  std::string link = h.root() + "/link";
  ::chmod(f.c_str(), 0755);
  fs::create_symlink(f, link);
  EXPECT_FALSE(CheckGrantable(link).ok());
  EXPECT_FALSE(CheckGrantable(h.root()).ok());
}

class Elevation : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "setcap needs root: the stand-in pkexec runs it as the caller";
    if (!FindProgram("setcap", {"/usr/sbin", "/sbin"})) GTEST_SKIP() << "setcap is missing (libcap2-bin)";
    engine = h.ResourceDir() + "/veltrane-core";
    fs::remove(engine);
    fs::copy_file("/bin/true", engine);
    ::chmod(engine.c_str(), 0755);
    bin = h.root() + "/pkexec-bin";
    fs::create_directories(bin);
    old_path = std::getenv("PATH");
    // Only the stand-in: a pkexec of the machine is never found.
    setenv("PATH", bin.c_str(), 1);
    h.app().state().Manage<sysproxy::ProxyStore>(store);
    h.app().state().Manage(std::make_shared<exit::ExitCoordinator>());
  }
  void TearDown() override {
    if (!old_path.empty()) setenv("PATH", old_path.c_str(), 1);
  }
  // The stand-in: its log of argument vectors, then the given behaviour.
  void StandIn(const std::string& body) {
    std::string p = bin + "/pkexec";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> " << h.root() << "/pkexec.log\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // The relaunched application: a script that records its arguments.
  void RelaunchRecorder() {
    std::string exe = h.ResourceDir() + "/tamrix";
    std::ofstream(exe) << "#!/bin/sh\necho \"$@\" > " << h.root() << "/relaunched\n";
    ::chmod(exe.c_str(), 0755);
  }
  // What getcap reports for a file.
  std::string Getcap(const std::string& file) {
    process::Command cmd;
    cmd.argv = {FindProgram("getcap", {"/usr/sbin", "/sbin"}).value_or("getcap"), file};
    auto task = [](process::Command c) -> asio::awaitable<std::string> {
      auto run = process::RunOutput(std::move(c), 20s);
      auto r = co_await std::move(run);
      co_return r ? r->out : r.error().message();
    }(std::move(cmd));
    return asio::co_spawn(h.app().runtime().Executor(), std::move(task), asio::use_future).get();
  }
  std::string Read(const std::string& name) {
    std::ifstream in(h.root() + "/" + name);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s;
  }

  class Store : public sysproxy::ProxyStore {
   public:
    asio::awaitable<AppResult<void>> Write(sysproxy::ProxySetting) override {
      ++clears;
      co_return AppResult<void>();
    }
    asio::awaitable<AppResult<sysproxy::ProxySetting>> Read() override { co_return sysproxy::ProxySetting{}; }
    std::atomic<int> clears{0};
  };

  headless::Harness h;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::string engine, bin, old_path;
};

TEST_F(Elevation, ARefusalChangesNothing) {
  StandIn("exit 126");
  RelaunchRecorder();
  auto a = h.Call("restart_as_admin");
  EXPECT_EQ(a.json, R"("internal: elevation was not granted")");
  EXPECT_FALSE(HoldsTunCapability(engine));
  EXPECT_EQ(Getcap(engine), "");
  EXPECT_EQ(h.process->instance_lock_releases, 0);
  EXPECT_TRUE(h.process->exit_codes.empty());
  EXPECT_EQ(store->clears, 0);
  EXPECT_EQ(Read("relaunched"), "");
  EXPECT_EQ(Read("pkexec.log"), "/usr/sbin/setcap cap_net_admin,cap_net_raw=ep " + engine + "\n");
}

TEST_F(Elevation, AGrantPutsTheCapabilityOnTheEngineAndRelaunches) {
  StandIn("exec \"$@\"");
  RelaunchRecorder();
  auto a = h.Call("restart_as_admin");
  ASSERT_EQ(a.json, "null");
  EXPECT_TRUE(HoldsTunCapability(engine));
  EXPECT_EQ(Getcap(engine), engine + " cap_net_admin,cap_net_raw=ep\n");
  ASSERT_TRUE(WaitUntil([&] { return !Read("relaunched").empty(); }));
  EXPECT_EQ(Read("relaunched"), "--resume-tun\n");
  EXPECT_EQ(h.process->instance_lock_releases, 1);
  EXPECT_EQ(h.process->exit_codes, std::vector<int>{0});
  EXPECT_EQ(store->clears, 1);
  auto coord = h.app().state().Get<exit::ExitCoordinator>();
  EXPECT_TRUE(coord->ritual_done && coord->exiting && !coord->lightweight_mode);
}

TEST_F(Elevation, NoPkexecOrNoRelaunchAnswersAndKeepsTheGuard) {
  auto a = h.Call("restart_as_admin");
  EXPECT_EQ(a.json, R"x("internal: spawn pkexec failed: No such file or directory (os error 2)")x");
  StandIn("exit 0");
  // The executable is an empty file: it cannot be started.
  ::chmod((h.ResourceDir() + "/tamrix").c_str(), 0755);
  a = h.Call("restart_as_admin");
  EXPECT_NE(a.json.find("internal: spawn " + h.ResourceDir() + "/tamrix failed: "), std::string::npos) << a.json;
  EXPECT_EQ(h.process->instance_lock_releases, 1);
  EXPECT_EQ(h.process->instance_lock_retakes, 1);
  EXPECT_TRUE(h.process->exit_codes.empty());
}

TEST(TunGrant, AnswersAsAPlatformWithoutIt) {
  headless::Harness h;
  EXPECT_EQ(h.Call("tun_grant_supported").json, "false");
  EXPECT_EQ(h.Call("tun_needs_grant").json, "false");
  EXPECT_EQ(h.Call("tun_grant").json, R"("internal: core authorization is only supported on Linux")");
}

}  // namespace
}  // namespace tamrix::elevation
