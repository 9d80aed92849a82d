// A test program that dies, however it dies, leaves none of its peers
// behind: neither the children it started nor theirs.
#include "core/testing/process.h"
#include "core/testing/sentinel.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

struct Stat {
  char state = 0;
  pid_t pgrp = 0;
};

// From /proc/<pid>/stat; nothing once the process is gone.
std::optional<Stat> ReadStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  Stat s;
  pid_t ppid = 0;
  std::istringstream rest(line.substr(paren + 1));
  rest >> s.state >> ppid >> s.pgrp;
  return s;
}

// A zombie has ended; reaping it is up to its new parent, which may be slow.
bool Alive(pid_t pid) {
  auto s = ReadStat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto s = ReadStat(pid);
    if (s && s->pgrp == pgid && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// What the doomed program started: a shell with two children of its own,
// all in the shell's group, and a forked copy of itself in a group of its own.
struct Started {
  pid_t shell = 0, first = 0, second = 0, forked = 0;
};

enum class Death { kExit, kAbort, kKill, kSegv, kSanitizer };

// In the forked child: start the peers, tell the parent, die. No gtest
// here; a failure is an exit code the parent reports.
[[noreturn]] void Doomed(int out, Death death) {
  static Process* shell = nullptr;  // never destroyed, as a crash leaves it
  shell = new Process({"sh", "-c", "sleep 300 & echo $!; sleep 300 & echo $!; wait"});
  Started s;
  s.shell = shell->Pid();
  for (int i = 0; i < 1000; ++i) {
    std::istringstream lines(shell->Output());
    if (lines >> s.first >> s.second) break;
    std::this_thread::sleep_for(10ms);
  }
  if (s.second == 0) ::_exit(90);
  s.forked = ForkPeer();
  if (s.forked == 0) {
    for (;;) ::pause();
  }
  if (s.forked < 0) ::_exit(91);
  if (::write(out, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) ::_exit(92);
  // Its crash report would only clutter a passing test's log.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  switch (death) {
    case Death::kExit:
      std::exit(0);
    case Death::kAbort:
      std::abort();
    case Death::kKill:
      ::raise(SIGKILL);
      break;
    case Death::kSegv:
      ::raise(SIGSEGV);
      break;
    case Death::kSanitizer: {
      // A read after free: the sanitizer's report and exit where it runs.
      char* volatile p = new char[16];
      delete[] p;
      [[maybe_unused]] volatile char c = p[3];
      break;
    }
  }
  std::abort();
}

struct Case {
  const char* name;
  Death death;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeersDieWithTheProgram : public ::testing::TestWithParam<Case> {};

TEST_P(PeersDieWithTheProgram, ChildrenAndTheirChildren) {
  // A peer of this program, watched by this program's sentinel, which the
  // doomed copy inherits and must let go of.
  Process keeper({"sleep", "300"});
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t doomed = ::fork();
  ASSERT_GE(doomed, 0);
  if (doomed == 0) {
    ::close(pipeFds[0]);
    Doomed(pipeFds[1], GetParam().death);
  }
  ::close(pipeFds[1]);
  Started s;
  const ssize_t got = ::read(pipeFds[0], &s, sizeof s);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(doomed, &status, 0), doomed);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof s)) << "the doomed program ended with status " << status;

  const std::vector<pid_t> all{s.shell, s.first, s.second, s.forked};
  auto anyLeft = [&] {
    for (pid_t p : all) {
      if (Alive(p)) return true;
    }
    return !LiveMembers(s.shell).empty() || !LiveMembers(s.forked).empty();
  };
  bool left = true;
  for (int i = 0; i < 1500 && (left = anyLeft()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(left) << "peers still running 30 s after the program died";
  if (left) {
    ::kill(-s.shell, SIGKILL);
    ::kill(-s.forked, SIGKILL);
  }
  EXPECT_TRUE(keeper.Running()) << "the doomed copy's end took this program's peers along";
}

INSTANTIATE_TEST_SUITE_P(Deaths, PeersDieWithTheProgram,
                         ::testing::Values(Case{"exit", Death::kExit}, Case{"abort", Death::kAbort},
                                           Case{"sigkill", Death::kKill}, Case{"sigsegv", Death::kSegv},
                                           Case{"sanitizer", Death::kSanitizer}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sentinel follows the program, not the thread that started a peer (as
// a parent-death signal would).
TEST(Sentinel, PeerOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> p;
  std::thread([&] { p = std::make_unique<Process>(std::vector<std::string>{"sleep", "300"}); }).join();
  EXPECT_FALSE(p->Wait(300ms).has_value());
  EXPECT_TRUE(Alive(p->Pid()));
}

// A process that ended and was reaped is no longer watched, and what a
// Process reports is unchanged.
TEST(Sentinel, ReapedPeersKeepTheirStatus) {
  Process ok({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(ok.Wait(), 3);
  EXPECT_EQ(ok.Output(), "out\n");
  EXPECT_EQ(ok.Errors(), "err\n");
  Process killed({"sleep", "300"});
  killed.Kill(SIGTERM);
  EXPECT_EQ(killed.Wait(), 128 + SIGTERM);
  EXPECT_FALSE(killed.Running());
}

// A test's own group and process are never watched: the sentinel would
// take the test runner along. Run in a group of its own ("outer"), whose
// child watches that group and itself, then a peer, and dies: the outer
// sees the peer killed and lives on.
TEST(Sentinel, NeverKillsTheProgramsOwnGroup) {
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::setpgid(0, 0);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) ::_exit(90);
    const pid_t inner = ::fork();
    if (inner == 0) {
      WatchGroup(::getpgrp());
      WatchProcess(::getpid());
      static Process* peer = new Process({"sleep", "300"});
      const pid_t pid = peer->Pid();
      if (::write(pipeFds[1], &pid, sizeof pid) != sizeof pid) ::_exit(91);
      ::raise(SIGKILL);
    }
    ::close(pipeFds[1]);
    pid_t peer = 0;
    if (::read(pipeFds[0], &peer, sizeof peer) != sizeof peer) ::_exit(92);
    ::waitpid(inner, nullptr, 0);
    // The sentinel kills in the order things were watched: had it taken
    // this group, this process would be gone before it saw the peer go.
    for (int i = 0; i < 1500 && Alive(peer); ++i) std::this_thread::sleep_for(20ms);
    if (!Alive(peer)) ::_exit(0);
    ::kill(-peer, SIGKILL);
    ::_exit(93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace veltrane::testing
