#include "core/common/runtime/sync.h"

#include <algorithm>

namespace veltrane::runtime {

void Waker::Wake() {
  woken_.store(true, std::memory_order_release);
  // Cancelling on the executor ends a pending wait; the flag covers a wait
  // that has not started yet.
  asio::post(ex_, [self = shared_from_this()] {
    if (self->waiting_) self->waiting_->cancel();
  });
}

asio::awaitable<std::error_code> Waker::Wait() {
  for (;;) {
    if (woken_.exchange(false, std::memory_order_acq_rel)) co_return std::error_code{};
    asio::steady_timer timer(ex_, asio::steady_timer::time_point::max());
    // Cleared however the wait ends, the frame's destruction included.
    struct Watch {
      Waker* w;
      ~Watch() { w->waiting_ = nullptr; }
    } watch{this};
    waiting_ = &timer;
    co_await timer.async_wait(use_nothrow);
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
  // A waiter whose frame is destroyed while it waits (its executor shut
  // down) leaves the queue, or passes on a lock it was handed.
  struct Leave {
    AsyncMutex* m;
    std::shared_ptr<Waiter> w;
    bool done = false;
    ~Leave() {
      if (done) return;
      std::unique_lock lk(m->mu_);
      if (w->granted) {
        lk.unlock();
        m->Unlock();
        return;
      }
      std::erase(m->queue_, w);
    }
  } leave{this, w};
  for (;;) {
    auto ec = co_await w->waker->Wait();
    std::unique_lock lk(mu_);
    if (w->granted) {
      leave.done = true;
      if (!ec) co_return std::error_code{};
      // Handed the lock just as the wait was cancelled: pass it on.
      lk.unlock();
      Unlock();
      co_return ec;
    }
    if (ec) {
      leave.done = true;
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

asio::awaitable<std::error_code> AsyncCondition::Wait(AsyncMutex& m) {
  auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
  {
    // Registered before m is released: a notifier that changes the state
    // under m after this point finds the waiter.
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  // Leaves the list however the wait ends, also when the frame is
  // destroyed while it waits.
  struct Leave {
    AsyncCondition* c;
    std::shared_ptr<Waker> w;
    ~Leave() {
      std::lock_guard lk(c->mu_);
      std::erase(c->waiters_, w);
    }
  };
  std::error_code ec;
  {
    Leave leave{this, w};
    m.Unlock();
    ec = co_await w->Wait();
  }
  if (ec) co_return ec;
  co_return co_await m.Lock();
}

void AsyncCondition::NotifyOne() {
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) return;
    w = std::move(waiters_.front());
    waiters_.pop_front();
  }
  w->Wake();
}

void AsyncCondition::NotifyAll() {
  std::list<std::shared_ptr<Waker>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(waiters_);
  }
  for (auto& w : all) w->Wake();
}

}  // namespace veltrane::runtime
