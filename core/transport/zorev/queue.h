// A bounded queue between tasks on any executors, for the packets (and
// their senders) that cross from HTTP requests to mKCP and back. Every
// item is the queue's own.
#pragma once

#include "core/common/runtime/sync.h"

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrane::transport::zorev {

template <typename T>
class AsyncQueue {
 public:
  // With capacity 0, TryPush hands an item only to a taker waiting then.
  explicit AsyncQueue(size_t capacity) : cap_(capacity) {}

  // Waits for room; false once the queue is closed.
  asio::awaitable<bool> Push(T item) {
    std::shared_ptr<runtime::Waker> w;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (closed_) co_return false;
        if (handOverLocked(item, lk)) co_return true;
        if (q_.size() < cap_) {
          q_.push_back(std::move(item));
          co_return true;
        }
        if (!w) w = std::make_shared<runtime::Waker>(co_await asio::this_coro::executor);
        pushers_.push_back(w);
      }
      co_await w->Wait();
      std::lock_guard lk(mu_);
      pushers_.remove(w);
    }
  }

  // Never waits: false when there is no room (the item stays the
  // caller's) or the queue is closed.
  bool TryPush(T& item) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (handOverLocked(item, lk)) return true;
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    return true;
  }

  // The next item. None once the queue is closed and empty, or when
  // interrupt was woken by someone else first: the caller then looks at
  // what else it waits for and calls again.
  asio::awaitable<std::optional<T>> Pop(std::shared_ptr<runtime::Waker> interrupt) {
    auto t = std::make_shared<Taker>();
    t->w = interrupt;
    {
      std::unique_lock lk(mu_);
      if (!q_.empty()) {
        std::optional<T> item(std::move(q_.front()));
        q_.pop_front();
        auto pusher = pushers_.empty() ? nullptr : pushers_.front();
        lk.unlock();
        if (pusher) pusher->Wake();
        co_return item;
      }
      if (closed_) co_return std::optional<T>();
      takers_.push_back(t);
      // A waiting taker is room, even at capacity 0.
      if (!pushers_.empty()) pushers_.front()->Wake();
    }
    co_await interrupt->Wait();
    std::lock_guard lk(mu_);
    takers_.remove(t);
    co_return std::move(t->got);
  }

  // The next item if one is queued; never waits.
  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> item(std::move(q_.front()));
    q_.pop_front();
    auto pusher = pushers_.empty() ? nullptr : pushers_.front();
    lk.unlock();
    if (pusher) pusher->Wake();
    return item;
  }

  // Ends every wait; items still queued can be taken.
  void Close() {
    std::list<std::shared_ptr<Taker>> takers;
    std::list<std::shared_ptr<runtime::Waker>> pushers;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      takers.swap(takers_);
      pushers.swap(pushers_);
    }
    for (auto& t : takers) t->w->Wake();
    for (auto& w : pushers) w->Wake();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  struct Taker {
    std::shared_ptr<runtime::Waker> w;
    std::optional<T> got;
  };
  bool handOverLocked(T& item, std::unique_lock<std::mutex>& lk) {
    if (takers_.empty()) return false;
    auto t = takers_.front();
    takers_.pop_front();
    t->got = std::move(item);
    lk.unlock();
    t->w->Wake();
    return true;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> q_;
  std::list<std::shared_ptr<Taker>> takers_;
  std::list<std::shared_ptr<runtime::Waker>> pushers_;
};

}  // namespace veltrane::transport::zorev
