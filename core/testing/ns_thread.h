// A thread in a network namespace of its own: what Do runs there (sockets,
// child processes) belongs to that namespace wherever it is used later.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace veltrane::testing {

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
