// A first-in first-out list behind a reader-writer lock, for short
// histories whose length the owner trims.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace veltrane::queue {

template <typename T>
class Queue {
 public:
  // capacityHint: how many items the owner keeps; a std::deque needs no
  // reservation, so it only documents intent.
  explicit Queue(size_t capacityHint = 0) { (void)capacityHint; }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in order; with none it takes no lock.
  template <typename... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(Ts) > 0) {
      std::unique_lock lk(mu_);
      (items_.emplace_back(std::forward<Ts>(items)), ...);
    }
  }

  // Removes and returns the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lk(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // A copy of all items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  size_t Len() const {
    std::shared_lock lk(mu_);
    return items_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

}  // namespace veltrane::queue
