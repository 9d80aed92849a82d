// The application's one asynchronous runtime: a multi-threaded io_context
// for asynchronous commands and background tasks, and a separate pool for
// blocking work (file scans, database queries, waits on other programs), so
// that blocking never stalls a runtime thread.
#pragma once

#include "app/runtime/asio.h"
#include "app/runtime/task.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tamrix::runtime {

class Runtime {
 public:
  // threads == 0: one per core, at least two.
  explicit Runtime(size_t threads = 0, size_t blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor Executor() { return io_.get_executor(); }
  size_t Threads() const { return threads_.size(); }

  // Starts a detached task; a failure that escapes it is logged.
  void Spawn(asio::awaitable<void> task, std::string name);
  TaskHandle SpawnAbortable(asio::awaitable<void> task, std::string name) {
    return TaskHandle::Spawn(Executor(), std::move(task), std::move(name));
  }

  // Runs fn on the blocking pool and resumes the caller on its own executor
  // with fn's result (or its exception).
  template <typename F, typename R = std::invoke_result_t<F&>>
  asio::awaitable<R> SpawnBlocking(F fn) {
    // A named local: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression twice.
    auto job = [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
  }

  // Stops the runtime threads and the blocking pool and waits for them.
  void Shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

}  // namespace tamrix::runtime
