// Worker threads and task helpers. One io_context per worker thread, one
// worker per core: an accepted connection and everything it dials stay on
// the worker that accepted it, so the data path needs no strands.
#pragma once

#include "core/common/runtime/asio.h"

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::runtime {

// The CPUs this process may run on (its affinity mask), at least 1: a
// process started under `taskset -c 0-3` gets four workers.
size_t UsableCPUs();

class Workers {
 public:
  // threads == 0 means one per usable CPU. The threads are named
  // "worker-<i>".
  explicit Workers(size_t threads = 0);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t Size() const { return contexts_.size(); }
  // The executors in turn, for spreading accepted connections.
  asio::any_io_executor Next();
  asio::any_io_executor At(size_t i) { return contexts_[i]->get_executor(); }
  asio::io_context& Context(size_t i) { return *contexts_[i]; }
  // Runs the workers until Stop; returns at once.
  void Start();
  void Stop();
  void Join();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// A process-wide single thread for timers of contexts and other small
// bookkeeping callbacks that must not run on a worker.
asio::any_io_executor BackgroundExecutor();

// A small number that tells the calling thread from the others, for
// counters kept per thread: a worker's index while it runs, otherwise a
// number handed out on the thread's first call. Threads may share a slot
// (the index is taken modulo the caller's slot count), so slots are still
// added to atomically.
size_t ThreadSlot();

// Where a task's escaped exception goes (the logger installs its own).
using FailureHook = std::function<void(const std::string& name, const std::string& what)>;
void SetFailureHook(FailureHook hook);
void ReportFailure(const std::string& name, std::exception_ptr ep);

// Starts a detached task; an exception that escapes it is reported, never
// rethrown into the executor.
template <typename Executor, typename T>
void Spawn(const Executor& ex, asio::awaitable<T> task, std::string name = "task") {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr ep, auto&&...) {
    if (ep) ReportFailure(name, ep);
  });
}

// A manual-reset event that coroutines on any executor can wait for.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Returns once the event is set; a cancelled wait returns operation_aborted.
  asio::awaitable<std::error_code> Wait();
  // Blocks the calling thread (never a worker) until set or the time-out.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace veltrane::runtime
