// A bounded queue of requests between tasks, and a one-shot reply. The
// queue's senders can be copied; it closes for the receiver once the last
// sender is gone and what was queued has been taken, and for the senders
// once the receiver is gone.
#pragma once

#include "app/runtime/sync.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamrix::runtime {

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> MakeChannel(size_t capacity = 8);
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> MakeOneShot();

namespace detail {
template <typename T>
struct ChannelShared {
  explicit ChannelShared(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 1;
  bool receiver = true;
  Notifier changed;  // any change of items, senders or receiver
};
}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <typename T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : s_(o.s_) { Join(); }
  ChannelSender(ChannelSender&& o) noexcept = default;
  ChannelSender& operator=(const ChannelSender& o) {
    if (this != &o) {
      Leave();
      s_ = o.s_;
      Join();
    }
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      Leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelSender() { Leave(); }

  // Queues v, waiting while the queue is full; false (v dropped) once the
  // receiver is gone.
  asio::awaitable<bool> Send(T v) {
    for (;;) {
      uint64_t seen = s_->changed.Version();
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver) co_return false;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(v));
          break;
        }
      }
      co_await s_->changed.WaitPast(seen);
    }
    s_->changed.Notify();
    co_return true;
  }

  // Queues v when there is room now.
  TrySend TrySendNow(T v) {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(v));
    }
    s_->changed.Notify();
    return TrySend::Sent;
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> MakeChannel(size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  void Join() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void Leave() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->senders;
    }
    s_->changed.Notify();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelShared<T>> s_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      Leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelReceiver() { Leave(); }

  // Returns once an item is queued or the queue is closed, taking nothing,
  // so a race against a timer cannot lose an item.
  asio::awaitable<bool> WaitReady() {
    for (;;) {
      uint64_t seen = s_->changed.Version();
      {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty() || s_->senders == 0) co_return true;
      }
      co_await s_->changed.WaitPast(seen);
    }
  }

  // The next item if one is queued now; closed tells an empty queue whose
  // senders are all gone.
  std::optional<T> TryReceiveNow(bool* closed = nullptr) {
    std::optional<T> item;
    {
      std::lock_guard lk(s_->mu);
      if (closed != nullptr) *closed = s_->items.empty() && s_->senders == 0;
      if (s_->items.empty()) return item;
      item.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->changed.Notify();
    return item;
  }

  // The next item; none once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      uint64_t seen = s_->changed.Version();
      std::optional<T> item;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty()) {
          item.emplace(std::move(s_->items.front()));
          s_->items.pop_front();
        } else if (s_->senders == 0) {
          co_return std::nullopt;
        }
      }
      if (item) {
        s_->changed.Notify();  // room for a waiting sender
        co_return item;
      }
      co_await s_->changed.WaitPast(seen);
    }
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> MakeChannel(size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  void Leave() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver = false;
      s_->items.clear();
    }
    s_->changed.Notify();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelShared<T>> s_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> MakeChannel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelShared<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

namespace detail {
template <typename T>
struct OneShotShared {
  std::mutex mu;
  std::optional<T> value;
  bool closed = false;  // sent, or the sender is gone
  Notifier done;
};
}  // namespace detail

// Sends at most one value; dropping it unsent tells the receiver.
template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() { Finish(std::nullopt); }
  void Send(T v) { Finish(std::move(v)); }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> MakeOneShot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared<T>> s) : s_(std::move(s)) {}
  void Finish(std::optional<T> v) {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->closed) {
        s_->value = std::move(v);
        s_->closed = true;
      }
    }
    s_->done.Close();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotShared<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  // The value, or none when the sender went away without one.
  asio::awaitable<std::optional<T>> Receive() {
    co_await s_->done.WaitPast(s_->done.Version());
    std::lock_guard lk(s_->mu);
    co_return std::move(s_->value);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> MakeOneShot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneShotShared<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> MakeOneShot() {
  auto s = std::make_shared<detail::OneShotShared<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tamrix::runtime
