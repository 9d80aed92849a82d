#include "app/reap/reap.h"

#include "app/logging/log.h"
#include "app/process/child.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tamrix::reap {
namespace {

namespace fs = std::filesystem;

const std::string kPipe = std::string(kPipePrefix);
// Above the kernel's limit for pids: a process of this pid never exists.
constexpr pid_t kDeadPid = 4194305;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/tamrix-reap-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(Reap, EnginePipeOwner) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<pid_t> owner;
  } cases[] = {
      {{"/opt/t/veltrane-core", "-d", "/w", "-f", "/w/s.yaml", "-ext-ctl-pipe", kPipe + "1234"}, 1234},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe + "7"}, 7},
      {{"/b/binaries/veltrane-core-x86_64-unknown-linux-gnu", "-ext-ctl-pipe", kPipe + "42"}, 42},
      // Not the engine program, whatever the arguments say.
      {{"/bin/sh", "-c", "veltrane-core -ext-ctl-pipe " + kPipe + "1", "-ext-ctl-pipe", kPipe + "1"}, std::nullopt},
      {{"/x/veltrane-core.sh", "-ext-ctl-pipe", kPipe + "1"}, std::nullopt},
      {{"/x/my-veltrane-core", "-ext-ctl-pipe", kPipe + "1"}, std::nullopt},
      // Started by hand, without our control pipe.
      {{"veltrane-core", "-d", "/w", "-f", "c.yaml"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe=" + kPipe + "1"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", "\\\\.\\pipe\\Other\\veltrane-kernel-1"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe + "12x"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe + "+12"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe + "012"}, std::nullopt},
      {{"veltrane-core", "-ext-ctl-pipe", kPipe + "99999999999"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnginePipeOwner(c.argv), c.owner) << (c.argv.empty() ? "" : c.argv.back());
  }
}

ProcInfo Proc(pid_t pid, pid_t ppid, uid_t uid, std::vector<std::string> argv) { return ProcInfo{pid, ppid, uid, uid, std::move(argv)}; }

TEST(Reap, SelectsOrphansOfTheUserInListingOrder) {
  std::vector<ProcInfo> procs = {
      Proc(1, 0, 0, {"/sbin/init"}),
      Proc(100, 1, 1000, {"/usr/bin/tamrix"}),
      // Started by the running instance 100, which is its parent: kept.
      Proc(101, 100, 1000, {"veltrane-core", "-ext-ctl-pipe", kPipe + "100"}),
      // Its application is gone; re-parented to init.
      Proc(201, 1, 1000, {"veltrane-core", "-ext-ctl-pipe", kPipe + "200"}),
      // Application pid 100 was recycled: 100 is not its parent.
      Proc(301, 1, 1000, {"veltrane-core", "-ext-ctl-pipe", kPipe + "100"}),
      // Another user's orphan.
      Proc(401, 1, 1001, {"veltrane-core", "-ext-ctl-pipe", kPipe + "400"}),
      // Hidden command line.
      Proc(501, 1, 1000, {}),
      // Without the pipe flag.
      Proc(601, 1, 1000, {"veltrane-core", "-f", "c.yaml"}),
      // A second orphan, listed last.
      Proc(150, 1, 1000, {"veltrane-core", "-ext-ctl-pipe", kPipe + "149"}),
  };
  EXPECT_EQ(SelectLeftovers(procs, 1000), (std::vector<pid_t>{201, 301, 150}));
  // Effective user alone is not enough.
  std::vector<ProcInfo> setuid = {ProcInfo{7, 1, 1000, 0, {"veltrane-core", "-ext-ctl-pipe", kPipe + "6"}}};
  EXPECT_TRUE(SelectLeftovers(setuid, 1000).empty());
  EXPECT_TRUE(SelectLeftovers({}, 1000).empty());
}

TEST(Reap, ReadsTheProcessTable) {
  TempDir root;
  auto make = [&](const std::string& pid, const std::string& status, const std::string& cmdline) {
    fs::create_directories(root.path + "/" + pid);
    std::ofstream(root.path + "/" + pid + "/status") << status;
    std::ofstream(root.path + "/" + pid + "/cmdline", std::ios::binary) << cmdline;
  };
  make("12", "Name:\tveltrane-core\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\n", std::string("veltrane-core\0-ext-ctl-pipe\0x\0", 30));
  make("13", "Name:\tbad\nUid:\t1000\t1000\t1000\t1000\n", "x");  // no PPid
  make("14", "PPid:\t2\nUid:\t5\t6\t6\t6\n", "");
  fs::create_directories(root.path + "/self");
  fs::create_directories(root.path + "/15");  // gone while listing
  auto list = ListProcesses(root.path);
  ASSERT_TRUE(list.ok());
  std::sort(list->begin(), list->end(), [](const ProcInfo& a, const ProcInfo& b) { return a.pid < b.pid; });
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pid, 12);
  EXPECT_EQ((*list)[0].ppid, 1);
  EXPECT_EQ((*list)[0].argv, (std::vector<std::string>{"veltrane-core", "-ext-ctl-pipe", "x"}));
  EXPECT_EQ((*list)[1].uid, 5u);
  EXPECT_EQ((*list)[1].euid, 6u);
  EXPECT_TRUE((*list)[1].argv.empty());
  EXPECT_FALSE(ListProcesses(root.path + "/missing").ok());
}

// Real processes: copies of sh named like the engine, seen through a process
// table that shows only them and this test (symbolic links into /proc), so
// nothing else on the machine is ever touched. As root they run as another
// user, so that an application started by another test at the same time
// (which reaps the machine's left-over engines of its own user) leaves them
// alone.
TEST(Reap, KillsOnlyLeftoversThroughPidfds) {
  TempDir dir;
  std::string engine = dir.path + "/veltrane-core";
  fs::copy_file("/bin/sh", engine);
  const bool as_other = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
  const uid_t uid = as_other ? 65534 : geteuid();
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(engine, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string proc = dir.path + "/proc";
  fs::create_directories(proc);
  fs::create_directory_symlink("/proc/" + std::to_string(getpid()), proc + "/" + std::to_string(getpid()));

  boost::asio::io_context io;
  auto start = [&](std::vector<std::string> argv) {
    process::Command cmd;
    if (as_other) {
      // setpriv runs the program in its own place: argv[0] and the parent stay.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    cmd.argv = std::move(argv);
    std::string program = cmd.argv[as_other ? 4 : 0];
    auto c = process::Child::Spawn(io.get_executor(), cmd);
    EXPECT_TRUE(c.ok());
    // Until the program itself runs (setpriv execs it a moment later).
    for (int i = 0; i < 250; ++i) {
      auto p = ReadProcess("/proc", c->Pid());
      if (p && !p->argv.empty() && p->argv[0] == program && p->uid == uid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fs::create_directory_symlink("/proc/" + std::to_string(c->Pid()), proc + "/" + std::to_string(c->Pid()));
    return std::move(c).value();
  };
  const std::string loop = "while :; do sleep 0.05; done";
  auto orphan = start({engine, "-c", loop, "-ext-ctl-pipe", kPipe + std::to_string(kDeadPid)});
  // Ignores SIGTERM: ends with SIGKILL after the grace.
  auto stubborn = start({engine, "-c", "trap '' TERM; " + loop, "-ext-ctl-pipe", kPipe + std::to_string(kDeadPid)});
  // Its application (this test) is alive and its parent.
  auto owned = start({engine, "-c", loop, "-ext-ctl-pipe", kPipe + std::to_string(getpid())});
  auto by_hand = start({engine, "-c", loop, "-f", "config.yaml"});
  // Same arguments, but not the engine program.
  auto other = start({"/bin/sh", "-c", loop, "-ext-ctl-pipe", kPipe + std::to_string(kDeadPid)});

  auto sink = std::make_shared<log::MemorySink>();
  log::SetSink(sink);
  Options opts;
  opts.proc_root = proc;
  opts.grace = std::chrono::milliseconds(300);
  opts.uid = uid;
  auto killed = ReapOrphanKernels(opts);
  log::SetSink(nullptr);

  std::sort(killed.begin(), killed.end());
  std::vector<pid_t> want = {orphan.Pid(), stubborn.Pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(killed, want);
  auto exited = [](process::Child& c) {
    for (int i = 0; i < 100; ++i) {
      if (auto st = c.TryWait()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(exited(orphan));
  EXPECT_TRUE(exited(stubborn));
  EXPECT_FALSE(owned.TryWait());
  EXPECT_FALSE(by_hand.TryWait());
  EXPECT_FALSE(other.TryWait());
  auto recs = sink->WithMessage("cleaned up a leftover kernel from a previous session");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "kernel");
  EXPECT_EQ(recs[0].level, log::Level::Info);

  // Nothing left over: nothing is killed and nothing is logged.
  sink->Clear();
  log::SetSink(sink);
  EXPECT_TRUE(ReapOrphanKernels(opts).empty());
  log::SetSink(nullptr);
  EXPECT_TRUE(sink->Records().empty());
}

TEST(Reap, AListingThatFailsEndsTheStep) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetFilter("trace");
  log::SetSink(sink);
  Options opts;
  opts.proc_root = "/nonexistent/proc";
  EXPECT_TRUE(ReapOrphanKernels(opts).empty());
  log::SetSink(nullptr);
  log::SetFilter("info");
  ASSERT_EQ(sink->WithMessage("orphan reap: powershell failed").size(), 1u);
}

}  // namespace
}  // namespace tamrix::reap
