// Child processes: started with posix_spawn from an argument vector (never a
// shell string), watched through a pidfd, and always reaped. A Child that is
// destroyed before it was waited for is killed (kill_on_drop, the default)
// or handed to a background reaper, so no zombie is ever left behind.
#pragma once

#include "app/result/expected.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamrix::process {

// How a child ended: an exit code or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool Success() const { return code && *code == 0; }
  // "exit code: 3" or "signal: 9 (SIGKILL)".
  std::string Display() const;
};

enum class Stdio { Null, Inherit, Pipe };

struct Command {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Extra variables set for the child (the rest of the environment is kept).
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  bool kill_on_drop = true;
  // Sent to the child when the thread that started it ends, which is at the
  // latest when this process ends, however it ends (SIGKILL included); 0:
  // none. The kernel drops it when the program has file capabilities.
  int parent_death_signal = 0;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts the program; the error is the one posix_spawn reported (a missing
  // program is ENOENT).
  static Expected<Child, std::error_code> Spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t Pid() const;
  // Waits for the exit and reaps the child. Cancel-safe: a cancelled wait
  // leaves the child to a later wait (or to the destructor).
  boost::asio::awaitable<ExitStatus> Wait();
  // Reaps the child if it has exited; nullopt while it runs.
  std::optional<ExitStatus> TryWait();
  // Signals the child through its pidfd, so a recycled pid is never hit.
  std::error_code Signal(int sig);
  std::error_code Kill();

  // Pipe ends for Stdio::Pipe (-1 otherwise); the caller may take them.
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a command to its end, collecting what it prints (Stdio::Pipe is
// forced for standard output and error). On time-out the child is killed,
// reaped and the error is std::errc::timed_out.
boost::asio::awaitable<Expected<Output, std::error_code>> RunOutput(Command cmd, std::chrono::milliseconds limit);

}  // namespace tamrix::process
