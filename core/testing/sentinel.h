// The peers a test starts die with the test program, however it ends: exit,
// abort, a sanitizer's report, SIGKILL at ctest's time-out. Destructors do
// not run when a program dies, and a parent-death signal fires when the
// spawning thread ends and reaches no grandchild, so a sentinel process
// does the killing. It is forked at the first watch and holds one end of a
// socket pair whose other end only this program holds; the program tells it
// each process group (or process) as it starts and before it reaps it. When
// the pair ends (the program is gone), the sentinel kills whatever is still
// watched and exits.
//
// Header-only, with no dependency but libc: the application's tests, which
// do not link the engine's test library, use the same sentinel.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace veltrane::testing {

namespace sentinel_detail {

struct Record {
  int32_t watch;   // 1 watch, 0 unwatch
  int32_t target;  // kill()'s convention: -pgid for a group, pid for a process
};

struct State {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  int fd = -1;
  // What fd was, so that a test that closed it or put another file in its
  // place is not written to.
  dev_t dev = 0;
  ino_t ino = 0;
  bool hooked = false;
  // In a child of ForkPeer, its copy of fd until it has watched itself.
  int inherited = -1;
};
// Constant-initialised and never destroyed: peers are watched and unwatched
// from static objects' destructors too.
constinit inline State g_state;
// Set around ForkPeer's fork, in the thread that makes it.
inline thread_local bool t_forking_peer = false;

// Runs in the sentinel, a child forked from a possibly multithreaded
// program: only async-signal-safe calls, no allocation.
[[noreturn]] inline void Serve(int fd) {
  constexpr int kMax = 8192;
  static int32_t watched[kMax];
  int n = 0;
  for (;;) {
    Record r{};
    const ssize_t got = ::recv(fd, &r, sizeof r, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program is gone
    if (got != sizeof r) continue;
    if (r.watch == 1) {
      if (n < kMax) watched[n++] = r.target;
    } else {
      for (int i = n - 1; i >= 0; --i) {
        if (watched[i] == r.target) {
          watched[i] = watched[--n];
          break;
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) ::kill(watched[i], SIGKILL);
  ::_exit(0);
}

[[noreturn]] inline void BecomeSentinel(int fd) {
  // A session of its own: no terminal's signals, no kill aimed at the test
  // program's group.
  ::setsid();
  ::prctl(PR_SET_NAME, "test-sentinel", 0, 0, 0);
  // Nothing of the program's but the pair's end: no listening socket, no
  // port claim, no other pipe's write end may outlive it here.
  if (fd > 0 && ::close_range(0, static_cast<unsigned>(fd - 1), 0) != 0) {
    for (int i = 0; i < fd; ++i) ::close(i);
  }
  if (::close_range(static_cast<unsigned>(fd + 1), ~0u, 0) != 0) {
    for (int i = fd + 1; i < 65536; ++i) ::close(i);
  }
  // The program's handlers and mask do not belong here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  [[maybe_unused]] const int rc = ::chdir("/");  // holds no test's directory
  Serve(fd);
}

// A forked child holds a copy of the program's end; were it kept, a child
// that outlives the program would hide the program's end from the sentinel.
// The child starts a sentinel of its own when it watches something.
inline void AtForkPrepare() { ::pthread_mutex_lock(&g_state.mu); }
inline void AtForkParent() { ::pthread_mutex_unlock(&g_state.mu); }
inline void AtForkChild() {
  if (g_state.fd >= 0) {
    if (t_forking_peer) {
      g_state.inherited = g_state.fd;
    } else {
      ::close(g_state.fd);
    }
  }
  g_state.fd = -1;
  ::pthread_mutex_unlock(&g_state.mu);
}

// With g_state.mu held.
inline bool Start() {
  if (!g_state.hooked) {
    g_state.hooked = ::pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild) == 0;
    if (!g_state.hooked) return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Forked twice, the sentinel is no child of this program: a waitpid(-1)
  // does not see it, and ctest's kill of a timed-out test's descendants
  // does not reach it. _Fork: the atfork handlers would take the lock
  // held here.
  const pid_t mid = ::_Fork();
  if (mid == 0) {
    if (::_Fork() != 0) ::_exit(0);
    BecomeSentinel(pair[1]);
  }
  ::close(pair[1]);
  if (mid < 0) {
    ::close(pair[0]);
    return false;
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  struct stat st {};
  if (::fstat(pair[0], &st) != 0) {
    ::close(pair[0]);
    return false;
  }
  g_state.fd = pair[0];
  g_state.dev = st.st_dev;
  g_state.ino = st.st_ino;
  return true;
}

// With g_state.mu held.
inline bool Connected() {
  if (g_state.fd < 0) return false;
  struct stat st {};
  if (::fstat(g_state.fd, &st) == 0 && st.st_dev == g_state.dev && st.st_ino == g_state.ino) return true;
  g_state.fd = -1;  // closed or replaced by the test: not ours to close
  return false;
}

// With g_state.mu held.
inline bool Ensure() { return Connected() || Start(); }

inline void Send(int32_t watch, pid_t target) {
  // 0, -1 and 1 would hit our own group, every process we may signal, init;
  // our own group or process would take the test runner along.
  if (target == 0 || target == 1 || target == -1 || target == -::getpgrp() || target == ::getpid()) return;
  const Record r{watch, static_cast<int32_t>(target)};
  ::pthread_mutex_lock(&g_state.mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Nothing to unwatch on a sentinel that is not there.
    if (watch ? !Ensure() : !Connected()) break;
    ssize_t sent;
    do {
      sent = ::send(g_state.fd, &r, sizeof r, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof r)) break;
    // The sentinel is gone (killed by hand): later peers get a new one.
    ::close(g_state.fd);
    g_state.fd = -1;
  }
  ::pthread_mutex_unlock(&g_state.mu);
}

}  // namespace sentinel_detail

// The group led by pgid is killed (SIGKILL) if this program ends while it
// is watched. Unwatch it before its leader is reaped: the number may be
// reused after that.
inline void WatchGroup(pid_t pgid) { sentinel_detail::Send(1, -pgid); }
inline void UnwatchGroup(pid_t pgid) { sentinel_detail::Send(0, -pgid); }
// The same for a single process (one that leads no group of its own).
inline void WatchProcess(pid_t pid) { sentinel_detail::Send(1, pid); }
inline void UnwatchProcess(pid_t pid) { sentinel_detail::Send(0, pid); }

// Watches one process for a scope: a child that leads no group of its own
// and that another object reaps, declared after that object so that it
// unwatches before the child is reaped.
class WatchedProcess {
 public:
  explicit WatchedProcess(pid_t pid) : pid_(pid) { WatchProcess(pid_); }
  ~WatchedProcess() { UnwatchProcess(pid_); }
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

 private:
  pid_t pid_;
};

// fork() for a child that may run on for a while (a peer of the test's own,
// or a copy of the program): the child leads a process group of its own,
// watched until WaitPeer reaps it. Returns what fork() returns.
//
// The child watches itself, on its copy of the program's end, before it
// lets go of that copy: the sentinel cannot see the program's end before
// the child's word, however soon after the fork the program dies. A fork
// of a large program takes a while, and a program killed by a signal that
// dumps core goes on running in its other threads meanwhile.
inline pid_t ForkPeer() {
  ::pthread_mutex_lock(&sentinel_detail::g_state.mu);
  sentinel_detail::Ensure();
  ::pthread_mutex_unlock(&sentinel_detail::g_state.mu);
  sentinel_detail::t_forking_peer = true;
  const pid_t pid = ::fork();
  sentinel_detail::t_forking_peer = false;
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = sentinel_detail::g_state.inherited;
    sentinel_detail::g_state.inherited = -1;
    if (fd >= 0) {
      const sentinel_detail::Record r{1, static_cast<int32_t>(-::getpid())};
      [[maybe_unused]] const ssize_t sent = ::send(fd, &r, sizeof r, MSG_NOSIGNAL);
      ::close(fd);
    }
  } else if (pid > 0) {
    ::setpgid(pid, pid);  // either side may come first
  }
  return pid;
}

// waitpid() for a child of ForkPeer (or any watched group leader): once it
// has ended, its group is unwatched while the zombie still holds the
// number, then it is reaped. WNOHANG is honoured; returns what waitpid
// returns.
inline pid_t WaitPeer(pid_t pid, int* status, int options = 0) {
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (options & WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (si.si_pid == 0) return 0;  // WNOHANG, still running
  UnwatchGroup(pid);
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace veltrane::testing
