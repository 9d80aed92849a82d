// Kills engines left over from an earlier run of the application. An
// engine the application starts carries "-ext-ctl-pipe" with the pipe name
// "\\.\pipe\Veltrane\veltrane-kernel-<pid>", the pid being that of the
// application that started it. On Linux an orphan is re-parented (to init
// or a subreaper), so its parent never "no longer exists": an engine is left
// over when process <pid> is gone or is no longer its parent. Only processes
// of the same user whose argv[0] is the engine program are considered, and
// each is signalled through a pidfd after it was checked again through that
// pidfd's process, so a recycled pid is never hit.
#pragma once

#include "app/result/expected.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::reap {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\Veltrane\\veltrane-kernel-";

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;   // real
  uid_t euid = 0;  // effective
  std::vector<std::string> argv;
};

// One process from <proc_root>/<pid>/{cmdline,status}; nothing when it is
// gone or unreadable.
std::optional<ProcInfo> ReadProcess(const std::string& proc_root, pid_t pid);
// Every process of <proc_root> that could be read, in directory order.
Expected<std::vector<ProcInfo>, std::string> ListProcesses(const std::string& proc_root = "/proc");

// The application pid named by an engine command line: argv[0]'s base name
// is the engine program and an argument "-ext-ctl-pipe" is followed by our
// pipe prefix and a decimal pid. Nothing for any other command line.
std::optional<pid_t> EnginePipeOwner(const std::vector<std::string>& argv);

// The left-over engines of the user among procs, in listing order.
std::vector<pid_t> SelectLeftovers(const std::vector<ProcInfo>& procs, uid_t uid);

struct Options {
  std::string proc_root = "/proc";
  uid_t uid = static_cast<uid_t>(-1);  // -1: the effective uid of this process
  // Time the engine gets after SIGTERM to undo its routes before SIGKILL.
  std::chrono::milliseconds grace{2000};
};

// Lists, selects and kills; never fails (outcomes are logged under "kernel").
// Returns the pids it signalled.
std::vector<pid_t> ReapOrphanKernels(const Options& opts = {});

}  // namespace tamrix::reap
