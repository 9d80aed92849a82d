// Network namespaces of a test's own: the process's, entered before main,
// and threads in further ones.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace veltrane::testing {

struct NamespaceState {
  bool ok = false;
  std::string why;
};

// Moves the process into a network namespace of its own; without root, into
// a user namespace too, mapped to the caller. Call it while the process has
// a single thread (a global's initialiser).
inline NamespaceState EnterOwnNetworkNamespace() {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return {true, {}};
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return {false, std::string("cannot create user and network namespaces: ") + std::strerror(errno)};
  }
  auto write = [](const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return f.good();
  };
  write("/proc/self/setgroups", "deny");
  if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return {false, "cannot map the user into the new user namespace"};
  }
  return {true, {}};
}

// A thread in a network namespace of its own: what Do runs there (sockets,
// child processes) belongs to that namespace wherever it is used later.
class NsThread {
 public:
  NsThread() {
    std::promise<std::string> started;
    auto f = started.get_future();
    thread_ = std::thread([this, &started] {
      if (::unshare(CLONE_NEWNET) != 0) {
        started.set_value(std::string("unshare: ") + std::strerror(errno));
        return;
      }
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      started.set_value("");
      Loop();
    });
    error_ = f.get();
  }
  ~NsThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  const std::string& Error() const { return error_; }
  pid_t Tid() const { return tid_; }

  template <typename F>
  auto Do(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return fut.get();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> t;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      t();
    }
  }

  std::thread thread_;
  std::string error_;
  pid_t tid_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

}  // namespace veltrane::testing
