#include "app/process/child.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tamrix::process {

namespace asio = boost::asio;

std::string ExitStatus::Display() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

namespace {

std::error_code Errno(int e = errno) { return std::error_code(e, std::system_category()); }

ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED) {
    s.code = si.si_status;
  } else {
    s.signal = si.si_status;
  }
  return s;
}

// Reaps children whose Child was dropped while they still ran: one thread
// that waits on their pidfds with epoll, started on first use.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // lives as long as the process
    return *r;
  }
  void Adopt(int pidfd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      // Cannot watch it: wait here rather than leave a zombie.
      siginfo_t si{};
      while (waitid(P_PIDFD, pidfd, &si, WEXITED) != 0 && errno == EINTR) {
      }
      close(pidfd);
    }
  }

 private:
  Reaper() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    epoll_event evs[16];
    for (;;) {
      int n = epoll_wait(epfd_, evs, 16, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        siginfo_t si{};
        if (waitid(P_PIDFD, fd, &si, WEXITED | WNOHANG) == 0 && si.si_pid != 0) {
          epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
        } else if (errno == ECHILD) {
          epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
        }
      }
    }
  }
  int epfd_;
};

struct Pipe {
  int r = -1, w = -1;
  std::error_code Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errno();
    r = fds[0];
    w = fds[1];
    return {};
  }
  void Close() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
};

// The usual road: posix_spawn with the standard streams wired, the working
// directory set and nothing else of ours passed on; pid is set on success.
std::error_code PosixSpawn(const Command& cmd, int in_r, int out_w, int err_w, char** argv, char** env,
                           pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Stdio mode, int target, int pipe_end) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    }
  };
  wire(cmd.in, 0, in_r);
  wire(cmd.out, 1, out_w);
  wire(cmd.err, 2, err_w);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());
  // Nothing of ours but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  // An ignored SIGPIPE or a blocked signal of ours must not carry over.
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  bool search = cmd.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(pid, argv[0], &fa, &attr, argv, env) : posix_spawn(pid, argv[0], &fa, &attr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? std::error_code() : Errno(rc);
}

// posix_spawn cannot arm a parent-death signal, so such a child is made by
// fork: between fork and exec only system calls that are safe in the copy
// of a multi-threaded process, and an exec failure comes back as the errno
// on a pipe that the exec closes.
struct ForkPlan {
  Stdio mode[3];
  int pipe_end[3];
  const char* cwd;
  int death_signal;
  pid_t parent;
  std::vector<std::string> programs;  // the candidates of a PATH search, in order
  char** argv;
  char** envp;
};

[[noreturn]] void ForkedChild(const ForkPlan& p, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  int err = 0;
  if (prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) err = errno;
  // The parent may have gone before the signal was armed.
  if (!err && getppid() != p.parent) _exit(127);
  for (int target = 0; target < 3 && !err; ++target) {
    if (p.mode[target] == Stdio::Null) {
      int fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0 || (fd != target && dup2(fd, target) < 0)) err = errno;
      if (fd > 2) close(fd);
    } else if (p.mode[target] == Stdio::Pipe) {
      if (p.pipe_end[target] == target) {
        fcntl(target, F_SETFD, 0);
      } else if (dup2(p.pipe_end[target], target) < 0) {
        err = errno;
      }
    }
  }
  if (!err && p.cwd && chdir(p.cwd) != 0) err = errno;
  // Nothing of ours but the three standard streams reaches the program.
  if (!err) syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (!err) {
    err = ENOENT;
    for (const auto& prog : p.programs) {
      execve(prog.c_str(), p.argv, p.envp);
      // Like a PATH search: a missing or forbidden candidate tries the next.
      if (errno != ENOENT && errno != EACCES && errno != ENOTDIR) {
        err = errno;
        break;
      }
      if (errno == EACCES) err = EACCES;
    }
  }
  ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

std::vector<std::string> Candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  std::string_view rest = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The child's pid, or the errno of what failed.
Expected<pid_t, std::error_code> ForkExec(ForkPlan& plan) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(Errno());
  plan.parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    auto ec = Errno();
    close(report[0]);
    close(report[1]);
    return Fail(ec);
  }
  if (pid == 0) ForkedChild(plan, report[1]);
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errno(err));
  }
  return pid;
}

}  // namespace

struct Child::Impl {
  Impl(const asio::any_io_executor& ex, pid_t p, int fd) : pid(p), pidfd(ex, fd) {}
  pid_t pid;
  asio::posix::stream_descriptor pidfd;
  std::optional<ExitStatus> status;
  bool kill_on_drop = true;
  int in = -1, out = -1, err = -1;

  std::optional<ExitStatus> Reap(bool block) {
    if (status) return status;
    siginfo_t si{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    for (;;) {
      if (waitid(P_PIDFD, pidfd.native_handle(), &si, flags) == 0) break;
      if (errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored): the status is lost.
        status = ExitStatus{};
        return status;
      }
      if (errno != EINTR) return std::nullopt;
    }
    if (si.si_pid == 0) return std::nullopt;  // still running
    status = FromSiginfo(si);
    return status;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  for (int fd : {impl_->in, impl_->out, impl_->err}) {
    if (fd >= 0) close(fd);
  }
  if (impl_->status) return;
  if (impl_->kill_on_drop) {
    Kill();
    impl_->Reap(true);
    return;
  }
  if (impl_->Reap(false)) return;
  // Still running and meant to live on: the reaper owns its pidfd now.
  int fd = impl_->pidfd.release();
  Reaper::Get().Adopt(fd);
}

pid_t Child::Pid() const { return impl_->pid; }

Expected<Child, std::error_code> Child::Spawn(const asio::any_io_executor& ex, const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail(std::make_error_code(std::errc::invalid_argument));
  Pipe in, out, err;
  auto cleanup = [&] {
    in.Close();
    out.Close();
    err.Close();
  };
  if (cmd.in == Stdio::Pipe) {
    if (auto ec = in.Open()) return Fail(ec);
  }
  if (cmd.out == Stdio::Pipe) {
    if (auto ec = out.Open()) return cleanup(), Fail(ec);
  }
  if (cmd.err == Stdio::Pipe) {
    if (auto ec = err.Open()) return cleanup(), Fail(ec);
  }

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!cmd.env.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool overridden = false;
      for (const auto& [k, v] : cmd.env) {
        if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') overridden = true;
      }
      if (!overridden) env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (cmd.parent_death_signal != 0) {
    ForkPlan plan{{cmd.in, cmd.out, cmd.err},
                  {in.r, out.w, err.w},
                  cmd.cwd.empty() ? nullptr : cmd.cwd.c_str(),
                  cmd.parent_death_signal,
                  0,
                  Candidates(cmd.argv[0]),
                  argv.data(),
                  env};
    auto forked = ForkExec(plan);
    if (!forked) {
      cleanup();
      return Fail(forked.error());
    }
    pid = *forked;
  } else if (auto ec = PosixSpawn(cmd, in.r, out.w, err.w, argv.data(), env, &pid)) {
    cleanup();
    return Fail(ec);
  }
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    auto ec = Errno();
    // Without a pidfd the child cannot be watched: end and reap it here.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Fail(ec);
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto impl = std::make_unique<Impl>(ex, pid, pidfd);
  impl->kill_on_drop = cmd.kill_on_drop;
  // The child's ends are closed here; ours stay.
  if (in.r >= 0) close(in.r);
  if (out.w >= 0) close(out.w);
  if (err.w >= 0) close(err.w);
  impl->in = in.w;
  impl->out = out.r;
  impl->err = err.r;
  return Child(std::move(impl));
}

asio::awaitable<ExitStatus> Child::Wait() {
  for (;;) {
    if (auto s = impl_->Reap(false)) co_return *s;
    // A pidfd becomes readable when the process exits.
    auto [ec] = co_await impl_->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

std::optional<ExitStatus> Child::TryWait() { return impl_->Reap(false); }

std::error_code Child::Signal(int sig) {
  if (impl_->status) return {};
  if (pidfd_send_signal(impl_->pidfd.native_handle(), sig, nullptr, 0) != 0) return Errno();
  return {};
}

std::error_code Child::Kill() { return Signal(SIGKILL); }

int Child::TakeStdin() { return std::exchange(impl_->in, -1); }
int Child::TakeStdout() { return std::exchange(impl_->out, -1); }
int Child::TakeStderr() { return std::exchange(impl_->err, -1); }

namespace {

asio::awaitable<std::string> Drain(int fd) {
  std::string data;
  if (fd < 0) co_return data;
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    data.append(buf, n);
    if (ec) break;
  }
  co_return data;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Output> Collect(Child* c, int out, int err) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e] = co_await (Drain(out) && Drain(err));
  Output r;
  r.status = co_await c->Wait();
  r.out = std::move(o);
  r.err = std::move(e);
  co_return r;
}

}  // namespace

asio::awaitable<Expected<Output, std::error_code>> RunOutput(Command cmd, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  auto spawned = Child::Spawn(co_await asio::this_coro::executor, cmd);
  if (!spawned) co_return Fail(spawned.error());
  Child child = std::move(spawned).value();
  int out = child.TakeStdout(), err = child.TakeStderr();
  auto r = co_await (Collect(&child, out, err) || Sleep(limit));
  if (r.index() == 1) {
    child.Kill();
    co_await child.Wait();
    co_return Fail(std::make_error_code(std::errc::timed_out));
  }
  co_return std::get<0>(std::move(r));
}

}  // namespace tamrix::process
