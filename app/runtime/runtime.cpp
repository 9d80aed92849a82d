#include "app/runtime/runtime.h"

#include "app/logging/log.h"

namespace tamrix::runtime {

Runtime::Runtime(size_t threads, size_t blocking_threads)
    : io_(), guard_(io_.get_executor()), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(io_, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::Error("tamrix::runtime", "task failed", {{"task", name}, {"error", e.what()}});
    } catch (...) {
      log::Error("tamrix::runtime", "task failed", {{"task", name}, {"error", "unknown failure"}});
    }
  });
}

void Runtime::Shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace tamrix::runtime
