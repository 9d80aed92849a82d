// Waiting primitives for coroutines whose operations may run in tasks on
// different executors: a wake-up for one waiting coroutine, a mutex that a
// coroutine may hold across co_await, and a condition bound to that mutex.
// None of them blocks a thread: a waiter suspends.
#pragma once

#include "core/common/runtime/asio.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace veltrane::runtime {

// Wakes one coroutine waiting on its executor. Wake may be called from any
// thread and before Wait: a wake is kept until a Wait consumes it. The
// executor must run its handlers one at a time (a worker's io_context), and
// Wait runs on it.
//
// The timer of a wait lives in the waiting coroutine, not here: a Waker may
// be released on another thread (the user-space IP stack's) after its
// executor's context is gone, and then must not touch that context.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& ex) : ex_(ex) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  // Returns once woken, or with operation_canceled when the caller's
  // cancellation comes first.
  asio::awaitable<std::error_code> Wait();

 private:
  asio::any_io_executor ex_;
  // The timer of the Wait in progress; read and written on ex_ only.
  asio::steady_timer* waiting_ = nullptr;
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

// Unlocks an AsyncMutex when it goes out of scope, unless Release was
// called (the lock then belongs to the caller again).
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->Unlock();
  }
  void Release() { m_ = nullptr; }

 private:
  AsyncMutex* m_;
};

// A condition variable for coroutines, bound at each wait to an AsyncMutex
// the waiter holds. Notifications reach the waiters registered before
// them; state the waiters test must change under the same mutex, so no
// notification falls between a waiter's test and its wait.
class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // Releases m, waits for a notification and takes m again. A cancelled
  // wait returns operation_canceled and does not hold m.
  asio::awaitable<std::error_code> Wait(AsyncMutex& m);
  void NotifyOne();
  void NotifyAll();

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Waker>> waiters_;
};

}  // namespace veltrane::runtime
