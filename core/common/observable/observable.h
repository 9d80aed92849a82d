// A fan-out of items to any number of subscribers. Publishing never waits
// for a subscriber: each one has its own bounded queue, and a subscriber that
// falls behind skips items (and counts them) instead of stalling the
// publisher or its own removal. Subscribers that keep up lose nothing.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::observable {

// "observable is closed"
const Error& ErrClosed();

// Items a subscriber may hold before it starts skipping.
inline constexpr size_t kSubscriberCapacity = 200;

template <typename T>
class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Queues item without waiting; a full queue skips it and counts the skip.
  // Returns whether the item was queued.
  bool Emit(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (queue_.size() >= kSubscriberCapacity) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(std::move(item));
    }
    ready_.Set();
    return true;
  }

  // Ends the queue; the reader still gets what was queued, then the end.
  // Only the first call has an effect.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ready_.Set();
  }

  // The next item, waiting on the caller's executor; nothing once the queue
  // is closed and drained, or when the wait is cancelled. The caller keeps
  // the subscription alive while it waits.
  asio::awaitable<std::optional<T>> Next() {
    for (;;) {
      bool done = false;
      if (auto v = TakeOrEnd(done)) co_return v;
      if (done) co_return std::nullopt;
      // Reset, then look again: an Emit after the reset sets the event again,
      // so no wake-up is lost between the look and the wait.
      ready_.Reset();
      if (auto v = TakeOrEnd(done)) co_return v;
      if (done) co_return std::nullopt;
      auto ec = co_await ready_.Wait();
      if (ec) co_return std::nullopt;
    }
  }

  // The next item for a plain thread (never a worker): waits at most
  // timeout; nothing on time-out or once closed and drained (see Done).
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool done = false;
      if (auto v = TakeOrEnd(done)) return v;
      if (done) return std::nullopt;
      ready_.Reset();
      if (auto v = TakeOrEnd(done)) return v;
      if (done) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ready_.WaitFor(left)) {
        // One last look: an item may have arrived just as the wait ran out.
        return TakeOrEnd(done);
      }
    }
  }

  // An item when one is queued, without waiting.
  std::optional<T> TryPop() {
    bool done = false;
    return TakeOrEnd(done);
  }

  // Closed and nothing left to read.
  bool Done() const {
    std::lock_guard lk(mu_);
    return closed_ && queue_.empty();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Items skipped because the queue was full.
  uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  std::optional<T> TakeOrEnd(bool& done) {
    std::lock_guard lk(mu_);
    if (!queue_.empty()) {
      std::optional<T> v(std::move(queue_.front()));
      queue_.pop_front();
      return v;
    }
    done = closed_;
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::atomic<uint64_t> skipped_{0};
  runtime::AsyncEvent ready_;
};

// What Subscribe hands out and UnSubscribe takes back.
template <typename T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <typename T>
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  ~Observable() { Close(); }

  // A new subscriber that receives every item published from now on; fails
  // with ErrClosed once the observable is closed.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mu_);
    if (done_) return ErrClosed();
    auto sub = std::make_shared<Subscriber<T>>();
    listener_.push_back(sub);
    count_.store(listener_.size(), std::memory_order_relaxed);
    return sub;
  }

  // Removes the subscriber and ends its queue. An unknown or already removed
  // subscription is ignored. Never waits for the subscriber's reader.
  void UnSubscribe(const Subscription<T>& sub) {
    {
      std::lock_guard lk(mu_);
      auto it = std::find(listener_.begin(), listener_.end(), sub);
      if (it == listener_.end()) return;
      listener_.erase(it);
      count_.store(listener_.size(), std::memory_order_relaxed);
    }
    sub->Close();
  }

  // Hands item to every subscriber, in the order of publishing, without
  // waiting for any of them. Ignored once closed.
  void Publish(const T& item) {
    std::lock_guard lk(mu_);
    for (auto& s : listener_) s->Emit(item);
  }

  // Ends the stream: every subscriber's queue is closed, Subscribe fails.
  void Close() {
    std::vector<Subscription<T>> subs;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      subs.swap(listener_);
      count_.store(0, std::memory_order_relaxed);
    }
    for (auto& s : subs) s->Close();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  // A cheap check for publishers that can skip building an item nobody gets.
  bool HasSubscribers() const noexcept { return count_.load(std::memory_order_relaxed) != 0; }

 private:
  mutable std::mutex mu_;
  std::vector<Subscription<T>> listener_;
  bool done_ = false;
  std::atomic<size_t> count_{0};
};

}  // namespace veltrane::observable
