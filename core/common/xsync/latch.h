// A one-shot completion latch that both threads and coroutines wait for:
// a thin face over runtime::AsyncEvent, which serves both kinds of waiter.
#pragma once

#include "core/common/runtime/runtime.h"

#include <chrono>
#include <system_error>

namespace veltrane::xsync {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Wakes every waiter, now and later. Everything written before Release is
  // visible to a waiter once its wait returns.
  void Release() { ev_.Set(); }
  bool Released() const { return ev_.IsSet(); }

  // Blocks the calling thread until released; never call it on a worker.
  void Wait() {
    while (!ev_.WaitFor(std::chrono::hours(1))) {
    }
  }

  // Returns once released; a cancelled wait returns operation_aborted.
  asio::awaitable<std::error_code> AsyncWait() { return ev_.Wait(); }

 private:
  runtime::AsyncEvent ev_;
};

}  // namespace veltrane::xsync
