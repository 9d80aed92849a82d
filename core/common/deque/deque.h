// A double-ended queue on a power-of-two ring buffer that grows by doubling
// and shrinks by halving. It takes no lock: its owner serialises every use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace veltrane::deque {

namespace detail {
[[noreturn]] inline void Fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}
}  // namespace detail

template <typename T>
class Deque {
 public:
  Deque() = default;

  // The first allocation's size and the floor for shrinking; a value that
  // is not a power of two is rounded up to one, 0 or less means 8.
  void SetBaseCap(int64_t base) {
    if (base <= 0) base = 8;
    int64_t c = 1;
    while (c < base) c <<= 1;
    minCap_ = c;
  }

  void PushBack(T elem) {
    GrowIfFull();
    buf_[tail_] = std::move(elem);
    tail_ = Next(tail_);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) detail::Fatal("deque: PopFront() called on empty queue");
    T ret = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return ret;
  }

  T PopBack() {
    if (count_ <= 0) detail::Fatal("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T ret = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return ret;
  }

  // Exchanges the elements at positions i and j (0 is the front).
  void Swap(int64_t i, int64_t j) {
    CheckIndex(i);
    CheckIndex(j);
    if (i == j) return;
    using std::swap;
    swap(buf_[Slot(i)], buf_[Slot(j)]);
  }

  // Removes every element and keeps the buffer.
  void Clear() {
    if (count_ > 0) {
      for (int64_t n = 0; n < count_; ++n) buf_[Slot(n)] = T{};
    }
    head_ = tail_ = count_ = 0;
  }

  int64_t Len() const { return count_; }
  // The ring's current size (0 before the first push).
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }

 private:
  int64_t Mask() const { return static_cast<int64_t>(buf_.size()) - 1; }
  int64_t Next(int64_t i) const { return (i + 1) & Mask(); }
  int64_t Prev(int64_t i) const { return (i - 1) & Mask(); }
  int64_t Slot(int64_t n) const { return (head_ + n) & Mask(); }

  void CheckIndex(int64_t i) const {
    if (i < 0 || i >= count_) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "deque: index out of range %lld with length %lld", static_cast<long long>(i),
                    static_cast<long long>(count_));
      detail::Fatal(msg);
    }
  }

  void GrowIfFull() {
    if (count_ != Cap()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = 8;
      buf_.resize(static_cast<size_t>(minCap_));
      return;
    }
    Resize();
  }

  void ShrinkIfExcess() {
    if (Cap() > minCap_ && count_ * 4 == Cap()) Resize();
  }

  // A buffer of twice the count, the elements in order from slot 0.
  void Resize() {
    std::vector<T> nb(static_cast<size_t>(count_ * 2));
    for (int64_t n = 0; n < count_; ++n) nb[static_cast<size_t>(n)] = std::move(buf_[Slot(n)]);
    buf_.swap(nb);
    head_ = 0;
    tail_ = count_;
  }

  std::vector<T> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  int64_t minCap_ = 0;
};

}  // namespace veltrane::deque
