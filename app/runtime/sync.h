// Locks for coroutines: waiters queue instead of blocking a thread, are
// served first come first served, and a cancelled waiter leaves the queue
// (its co_await throws operation_aborted). Never hold a std::mutex across a
// co_await; hold one of these instead.
#pragma once

#include "app/runtime/asio.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tamrix::runtime {

namespace detail {
struct SemState;
struct NotifyState;
}  // namespace detail

class Semaphore;

// Permits taken from a Semaphore, given back when it is destroyed.
class [[nodiscard]] Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) { o.n_ = 0; }
  Permit& operator=(Permit&& o) noexcept;
  ~Permit() { Release(); }
  explicit operator bool() const noexcept { return s_ != nullptr; }
  // Gives the permits back now.
  void Release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemState> s, size_t n) : s_(std::move(s)), n_(n) {}
  std::shared_ptr<detail::SemState> s_;
  size_t n_ = 0;
};

// A counting semaphore; a waiter for more permits than are free holds back
// those behind it, so nobody starves.
class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Permit> Acquire(size_t n = 1);
  std::optional<Permit> TryAcquire(size_t n = 1);
  // Adds permits for good.
  void AddPermits(size_t n);
  size_t Available() const;

 private:
  std::shared_ptr<detail::SemState> s_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  asio::awaitable<Permit> Lock() { return sem_.Acquire(1); }
  std::optional<Permit> TryLock() { return sem_.TryAcquire(1); }

 private:
  Semaphore sem_;
};

// Many readers or one writer; a waiting writer stops new readers from
// overtaking it.
class AsyncRwLock {
 public:
  AsyncRwLock() : sem_(kMaxReaders) {}
  asio::awaitable<Permit> Read() { return sem_.Acquire(1); }
  asio::awaitable<Permit> Write() { return sem_.Acquire(kMaxReaders); }
  std::optional<Permit> TryRead() { return sem_.TryAcquire(1); }
  std::optional<Permit> TryWrite() { return sem_.TryAcquire(kMaxReaders); }

 private:
  static constexpr size_t kMaxReaders = size_t(1) << 30;
  Semaphore sem_;
};

// Wakes every waiter on each Notify; the building block of Watch and of
// task completion. A waiter passes the version it has seen.
class Notifier {
 public:
  Notifier();
  // Bumps the version and wakes every waiter.
  void Notify();
  // Wakes every waiter for good; later waits return at once.
  void Close();
  uint64_t Version() const;
  bool Closed() const;
  // Returns once the version differs from seen or the notifier is closed.
  asio::awaitable<void> WaitPast(uint64_t seen);

 private:
  std::shared_ptr<detail::NotifyState> s_;
};

}  // namespace tamrix::runtime
