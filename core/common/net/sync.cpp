#include "core/common/net/sync.h"

#include <algorithm>

namespace veltrane::net {

void Waker::Wake() {
  woken_.store(true, std::memory_order_release);
  // The timer belongs to its executor; cancelling it there ends a pending
  // wait, and the flag covers a wait that has not started yet.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<std::error_code> Waker::Wait() {
  for (;;) {
    if (woken_.exchange(false, std::memory_order_acq_rel)) co_return std::error_code{};
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(use_nothrow);
    if (woken_.exchange(false, std::memory_order_acq_rel)) co_return std::error_code{};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return make_error_code(std::errc::operation_canceled);
  }
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<std::error_code> AsyncMutex::Lock() {
  if (TryLock()) co_return std::error_code{};
  auto w = std::make_shared<Waiter>();
  w->waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return std::error_code{};
    }
    queue_.push_back(w);
  }
  for (;;) {
    auto ec = co_await w->waker->Wait();
    std::unique_lock lk(mu_);
    if (w->granted) {
      if (!ec) co_return std::error_code{};
      // Handed the lock just as the wait was cancelled: pass it on.
      lk.unlock();
      Unlock();
      co_return ec;
    }
    if (ec) {
      std::erase(queue_, w);
      co_return ec;
    }
  }
}

void AsyncMutex::Unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;  // the lock passes straight to it
  }
  next->waker->Wake();
}

}  // namespace veltrane::net
