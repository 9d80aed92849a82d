// A bounded first-in first-out queue between tasks: producers on any thread
// add without waiting and learn when it is full; one consumer task waits
// for the next item. UDP prefers loss to back-pressure, so nothing waits
// for room.
#pragma once

#include "core/common/runtime/runtime.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrane::tunnel {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Takes v and returns true when there was room; otherwise leaves v to the
  // caller and returns false (also once closed).
  bool TryPush(T& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    ready_.Set();
    return true;
  }

  // The next item, waiting on the caller's executor; nothing once closed or
  // when the wait is cancelled.
  asio::awaitable<std::optional<T>> Next() {
    for (;;) {
      bool closed = false;
      if (auto v = Take(closed)) co_return v;
      if (closed) co_return std::nullopt;
      // Reset, then look again: an item added after the reset sets the
      // event again, so no wake-up is lost.
      ready_.Reset();
      if (auto v = Take(closed)) co_return v;
      if (closed) co_return std::nullopt;
      if (auto awaited = co_await ready_.Wait()) co_return std::nullopt;
    }
  }

  // The next item if one is queued, without waiting.
  std::optional<T> TryNext() {
    bool closed = false;
    return Take(closed);
  }

  // Refuses further items, wakes the consumer and hands back what was queued.
  std::deque<T> Close() {
    std::deque<T> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(items_);
    }
    ready_.Set();
    return left;
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::optional<T> Take(bool& closed) {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  runtime::AsyncEvent ready_;
};

}  // namespace veltrane::tunnel
