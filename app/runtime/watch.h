// A latest-value channel: one sender replaces the value, any number of
// receivers read the current value or wait for the next one. Nothing queues:
// a receiver that waits sees only the newest value.
#pragma once

#include "app/runtime/sync.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tamrix::runtime {

namespace detail {
template <typename T>
struct WatchShared {
  explicit WatchShared(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  Notifier notifier;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // The current value, without marking it seen.
  T Borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // The current value, marking it seen.
  T BorrowAndUpdate() {
    seen_ = s_->notifier.Version();
    return Borrow();
  }
  // Waits for a value newer than the last one seen; false once the sender
  // is gone and nothing newer is left.
  asio::awaitable<bool> Changed() {
    co_await s_->notifier.WaitPast(seen_);
    uint64_t v = s_->notifier.Version();
    if (v == seen_) co_return false;
    seen_ = v;
    co_return true;
  }
  bool HasChanged() const { return s_->notifier.Version() != seen_; }

 private:
  template <typename>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchShared<T>> s_;
  uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchShared<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      CloseNow();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { CloseNow(); }

  // Replaces the value and wakes every receiver, whether or not any exists.
  void Send(T v) {
    {
      std::lock_guard lk(s_->mu);
      s_->value = std::move(v);
    }
    s_->notifier.Notify();
  }
  T Borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> Subscribe() const { return WatchReceiver<T>(s_, s_->notifier.Version()); }

 private:
  void CloseNow() {
    if (s_) s_->notifier.Close();
  }
  std::shared_ptr<detail::WatchShared<T>> s_;
};

}  // namespace tamrix::runtime
