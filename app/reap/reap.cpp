#include "app/reap/reap.h"

#include "app/errors/app_error.h"
#include "app/logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace tamrix::reap {
namespace {

constexpr std::string_view kTarget = "kernel";
constexpr std::string_view kEngineNames[] = {"veltrane-core", "veltrane-core-x86_64-unknown-linux-gnu"};

// Decimal digits only, at most 4294967295.
std::optional<uint32_t> ParseU32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first number of a "Key:\tvalue ..." line of /proc/<pid>/status.
std::optional<uint32_t> StatusField(const std::string& status, std::string_view key, size_t index = 0) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + pos, end - pos);
    if (line.substr(0, key.size()) == key && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream fields{std::string(line.substr(key.size() + 1))};
      std::string f;
      for (size_t i = 0; fields >> f; ++i) {
        if (i == index) return ParseU32(f);
      }
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool Selected(const ProcInfo& p, uid_t uid, const std::unordered_set<pid_t>& live) {
  if (p.uid != uid || p.euid != uid) return false;
  auto owner = EnginePipeOwner(p.argv);
  if (!owner) return false;
  // Started by a live application that is still its parent: not ours to touch.
  bool owner_alive = live.count(*owner) != 0;
  return !(owner_alive && p.ppid == *owner);
}

std::string ErrnoText(int e) { return OsErrorText(std::error_code(e, std::generic_category())); }

// Waits for the process behind pidfd to end.
bool WaitGone(int pidfd, std::chrono::milliseconds limit) {
  pollfd pfd{pidfd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int r = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<ProcInfo> ReadProcess(const std::string& proc_root, pid_t pid) {
  std::string dir = proc_root + "/" + std::to_string(pid);
  auto cmdline = Slurp(dir + "/cmdline");
  auto status = Slurp(dir + "/status");
  if (!cmdline || !status) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  auto ppid = StatusField(*status, "PPid");
  auto uid = StatusField(*status, "Uid", 0);
  auto euid = StatusField(*status, "Uid", 1);
  if (!ppid || !uid || !euid) return std::nullopt;
  p.ppid = static_cast<pid_t>(*ppid);
  p.uid = *uid;
  p.euid = *euid;
  // NUL-separated; a kernel thread has an empty command line.
  size_t pos = 0;
  while (pos < cmdline->size()) {
    size_t end = cmdline->find('\0', pos);
    if (end == std::string::npos) end = cmdline->size();
    p.argv.emplace_back(cmdline->substr(pos, end - pos));
    pos = end + 1;
  }
  return p;
}

Expected<std::vector<ProcInfo>, std::string> ListProcesses(const std::string& proc_root) {
  DIR* d = opendir(proc_root.c_str());
  if (!d) return Fail(proc_root + ": " + ErrnoText(errno));
  std::vector<ProcInfo> out;
  while (dirent* e = readdir(d)) {
    auto pid = ParseU32(e->d_name);
    if (!pid || *pid == 0 || *pid > INT32_MAX) continue;
    if (auto p = ReadProcess(proc_root, static_cast<pid_t>(*pid))) out.push_back(std::move(*p));
  }
  closedir(d);
  return out;
}

std::optional<pid_t> EnginePipeOwner(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::string_view prog = argv[0];
  auto slash = prog.rfind('/');
  std::string_view base = slash == std::string_view::npos ? prog : prog.substr(slash + 1);
  bool engine = false;
  for (auto n : kEngineNames) engine = engine || base == n;
  if (!engine) return std::nullopt;
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-ext-ctl-pipe") continue;
    std::string_view pipe = argv[i + 1];
    if (pipe.substr(0, kPipePrefix.size()) != kPipePrefix) return std::nullopt;
    auto pid = ParseU32(pipe.substr(kPipePrefix.size()));
    // No leading zeros: the application writes the pid plainly.
    if (!pid || *pid == 0 || *pid > INT32_MAX || pipe[kPipePrefix.size()] == '0') return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
  return std::nullopt;
}

std::vector<pid_t> SelectLeftovers(const std::vector<ProcInfo>& procs, uid_t uid) {
  std::unordered_set<pid_t> live;
  for (const auto& p : procs) live.insert(p.pid);
  std::vector<pid_t> out;
  for (const auto& p : procs) {
    if (Selected(p, uid, live)) out.push_back(p.pid);
  }
  return out;
}

std::vector<pid_t> ReapOrphanKernels(const Options& opts) {
  uid_t uid = opts.uid == static_cast<uid_t>(-1) ? geteuid() : opts.uid;
  auto procs = ListProcesses(opts.proc_root);
  if (!procs) {
    // The message keeps the text the application's logs have always used.
    log::Debug(kTarget, "orphan reap: powershell failed", {{"error", procs.error()}});
    return {};
  }
  std::vector<pid_t> killed;
  for (pid_t pid : SelectLeftovers(*procs, uid)) {
    int fd = pidfd_open(pid, 0);
    if (fd < 0) {
      if (errno != ESRCH) log::Debug(kTarget, "orphan reap: taskkill failed", {{"pid", std::to_string(pid)}, {"error", ErrnoText(errno)}});
      continue;
    }
    // The pid may have been recycled between the listing and the open: the
    // pidfd pins one process, so check that process again.
    std::vector<ProcInfo> now;
    if (auto p = ReadProcess(opts.proc_root, pid)) now.push_back(std::move(*p));
    if (auto owner = now.empty() ? std::nullopt : EnginePipeOwner(now[0].argv)) {
      if (auto o = ReadProcess(opts.proc_root, *owner)) now.push_back(std::move(*o));
    }
    auto again = SelectLeftovers(now, uid);
    if (again.empty() || again[0] != pid) {
      close(fd);
      continue;
    }
    // SIGTERM first, so the engine can undo its routes; SIGKILL when the
    // grace ends.
    if (pidfd_send_signal(fd, SIGTERM, nullptr, 0) != 0) {
      if (errno != ESRCH) {
        log::Debug(kTarget, "orphan reap: taskkill failed", {{"pid", std::to_string(pid)}, {"error", ErrnoText(errno)}});
        close(fd);
        continue;
      }
    } else if (!WaitGone(fd, opts.grace)) {
      (void)pidfd_send_signal(fd, SIGKILL, nullptr, 0);
      (void)WaitGone(fd, std::chrono::milliseconds(1000));
    }
    close(fd);
    killed.push_back(pid);
    log::Info(kTarget, "cleaned up a leftover kernel from a previous session", {{"pid", std::to_string(pid)}});
  }
  return killed;
}

}  // namespace tamrix::reap
