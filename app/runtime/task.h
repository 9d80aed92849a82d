// Abortable tasks: a task started through a TaskHandle runs on its own
// strand, so Abort can deliver cancellation safely from any thread; the task
// then ends at its next co_await. Dropping a handle leaves the task running.
#pragma once

#include "app/runtime/sync.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamrix::runtime {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  // Starts task on a new strand of ex.
  static TaskHandle Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

  void Abort() const;
  bool IsFinished() const;
  // Whether it ended through Abort (or another cancellation).
  bool WasAborted() const;
  // Waits until the task has ended, however it ended.
  asio::awaitable<void> Join() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> s_;
};

// Tasks that end together: AbortAll, or destroying the set, aborts every
// task still running.
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~TaskSet() { AbortAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Spawn(asio::awaitable<void> task, std::string name);
  void AbortAll();
  // Tasks not yet finished.
  size_t Running() const;

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace tamrix::runtime
