// Waiting primitives for connections whose operations may run in tasks on
// different executors: a wake-up for one waiting coroutine, and a mutex
// that a coroutine may hold across co_await.
#pragma once

#include "core/common/runtime/asio.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace veltrane::net {

// Wakes one coroutine waiting on its executor. Wake may be called from any
// thread and before Wait: a wake is kept until a Wait consumes it. The
// executor must run its handlers one at a time (a worker's io_context).
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  // Returns once woken, or with operation_canceled when the caller's
  // cancellation comes first.
  asio::awaitable<std::error_code> Wait();

 private:
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

// A mutex for coroutines: Lock suspends instead of blocking, and the lock
// may be held across co_await and released from another executor. Waiters
// are served in order.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Holds the lock on success; a cancelled wait returns operation_canceled
  // without it.
  asio::awaitable<std::error_code> Lock();
  bool TryLock();
  void Unlock();

 private:
  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool granted = false;
  };
  std::mutex mu_;
  bool locked_ = false;
  // A list: an empty deque already holds a block, and every connection has
  // one of these.
  std::list<std::shared_ptr<Waiter>> queue_;
};

// Unlocks an AsyncMutex when it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->Unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace veltrane::net
