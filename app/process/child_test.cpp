#include "app/process/child.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tamrix::process {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <typename T>
asio::awaitable<void> Into(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <typename T>
T RunCo(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, Into(std::move(task), &out), [&](std::exception_ptr e) { err = e; });
  io.restart();
  io.run_for(20s);
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

// 'Z' for a zombie, 0 when no such process exists any more.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto p = line.rfind(')');
  return p + 2 < line.size() ? line[p + 2] : '?';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ProcState(pid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Child, ExitStatusOfFinishedPrograms) {
  asio::io_context io;
  struct Case {
    std::vector<std::string> argv;
    const char* display;
    bool success;
  } cases[] = {{{"true"}, "exit code: 0", true}, {{"false"}, "exit code: 1", false}};
  for (const auto& c : cases) {
    Command cmd;
    cmd.argv = c.argv;
    auto child = Child::Spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    pid_t pid = child->Pid();
    auto wait = [](Child* c) -> asio::awaitable<ExitStatus> { co_return co_await c->Wait(); };
    ExitStatus st = RunCo(io, wait(&*child));
    EXPECT_EQ(st.Display(), c.display);
    EXPECT_EQ(st.Success(), c.success);
    EXPECT_EQ(ProcState(pid), 0) << "reaped after Wait";
  }
}

TEST(Child, DroppedRunningChildIsKilledAndReaped) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"sleep", "30"};
  pid_t pid;
  {
    auto child = Child::Spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    pid = child->Pid();
    EXPECT_NE(ProcState(pid), 0);
  }
  EXPECT_EQ(ProcState(pid), 0) << "no zombie left behind";
}

TEST(Child, DetachedChildIsReapedWhenItEnds) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"sleep", "0.2"};
  cmd.kill_on_drop = false;
  pid_t pid;
  {
    auto child = Child::Spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    pid = child->Pid();
  }
  EXPECT_NE(ProcState(pid), 0) << "still running after the drop";
  EXPECT_TRUE(GoneWithin(pid, 5s)) << "state " << ProcState(pid);
}

TEST(Child, KillReportsTheSignal) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"sleep", "30"};
  auto child = Child::Spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->TryWait().has_value());
  EXPECT_FALSE(child->Kill());
  auto wait = [](Child* c) -> asio::awaitable<ExitStatus> { co_return co_await c->Wait(); };
  ExitStatus st = RunCo(io, wait(&*child));
  EXPECT_EQ(st.Display(), "signal: 9 (SIGKILL)");
  // Signalling a reaped child is a no-op, never a stray signal to a reused pid.
  EXPECT_FALSE(child->Kill());
}

TEST(Child, MissingProgramFailsToSpawn) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"/nonexistent/program"};
  auto child = Child::Spawn(io.get_executor(), cmd);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  cmd.argv = {};
  EXPECT_FALSE(Child::Spawn(io.get_executor(), cmd).ok());
}

TEST(RunOutput, ArgumentsReachTheProgramVerbatim) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"printf", "%s|", "a b", "$HOME;echo x", "`id`"};
  auto r = RunCo(io, RunOutput(cmd, 10s));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.Success());
  EXPECT_EQ(r->out, "a b|$HOME;echo x|`id`|");
}

TEST(RunOutput, CollectsBothStreamsAndEnvironment) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"sh", "-c", "printf \"$TAMRIX_TEST_VAR\"; printf err >&2; exit 3"};
  cmd.env = {{"TAMRIX_TEST_VAR", "from-env"}};
  auto r = RunCo(io, RunOutput(cmd, 10s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "from-env");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.Display(), "exit code: 3");
}

TEST(RunOutput, TimeOutKillsAndReaps) {
  asio::io_context io;
  Command cmd;
  cmd.argv = {"sleep", "30"};
  auto r = RunCo(io, RunOutput(cmd, 100ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::timed_out);
  // The only children left would be zombies of ours; there are none.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Both roads of Spawn (posix_spawn, and fork for a parent-death signal) set
// the child up alike.
TEST(Child, BothRoadsSetTheChildUpAlike) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  for (int death : {0, SIGTERM}) {
    SCOPED_TRACE(death);
    asio::io_context io;
    Command cmd;
    cmd.argv = {"sh", "-c", "printf '%s|%s|' \"$0\" \"$TAMRIX_TEST_VAR\"; pwd; test -e /proc/self/fd/$1 && echo leaked; printf err >&2; exit 3",
                "a b", std::to_string(stray)};
    cmd.env = {{"TAMRIX_TEST_VAR", "from-env"}};
    cmd.cwd = "/usr";
    cmd.parent_death_signal = death;
    auto r = RunCo(io, RunOutput(cmd, 10s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, "a b|from-env|/usr\n");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->status.Display(), "exit code: 3");

    Command missing;
    missing.parent_death_signal = death;
    for (const char* argv0 : {"/nonexistent/program", "tamrix-no-such-program"}) {
      missing.argv = {argv0};
      auto child = Child::Spawn(io.get_executor(), missing);
      ASSERT_FALSE(child.ok()) << argv0;
      EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory) << argv0;
    }
    missing.argv = {"/dev/null"};
    auto child = Child::Spawn(io.get_executor(), missing);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), std::errc::permission_denied);
  }
  close(stray);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a failed start leaves no zombie";
}

// The parent-death signal comes when the thread that started the child
// ends, as it does when the whole application is killed.
TEST(Child, ParentDeathSignalComesWhenTheStartingThreadEnds) {
  asio::io_context io;
  std::optional<Child> child;
  std::thread([&] {
    Command cmd;
    cmd.argv = {"sleep", "30"};
    cmd.parent_death_signal = SIGTERM;
    auto c = Child::Spawn(io.get_executor(), cmd);
    if (c.ok()) child.emplace(std::move(c).value());
  }).join();
  ASSERT_TRUE(child);
  auto wait = [](Child* c) -> asio::awaitable<ExitStatus> { co_return co_await c->Wait(); };
  ExitStatus st = RunCo(io, wait(&*child));
  EXPECT_EQ(st.Display(), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace tamrix::process
