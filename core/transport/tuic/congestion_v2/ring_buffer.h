// Growable circular FIFO: grows by doubling, never shrinks, so a warmed-up
// connection allocates nothing per packet.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace veltrane::transport::tuic::congestion_v2 {

template <typename E>
class RingBuffer {
 public:
  RingBuffer() = default;
  explicit RingBuffer(size_t capacity) { Init(capacity); }

  void Init(size_t capacity) {
    ring_ = capacity ? std::make_unique<E[]>(capacity) : nullptr;
    cap_ = capacity;
    head_ = tail_ = 0;
    full_ = false;
  }
  size_t Capacity() const { return cap_; }
  size_t Len() const {
    if (full_) return cap_;
    return tail_ >= head_ ? tail_ - head_ : tail_ + cap_ - head_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }

  void PushBack(E x) {
    if (full_ || cap_ == 0) Grow();
    ring_[tail_] = std::move(x);
    tail_ = (tail_ + 1) % cap_;
    if (tail_ == head_) full_ = true;
  }
  E PopFront() {
    assert(!Empty());
    full_ = false;
    E x = std::move(ring_[head_]);
    ring_[head_] = E{};
    head_ = (head_ + 1) % cap_;
    return x;
  }
  E& Front() {
    assert(!Empty());
    return ring_[head_];
  }
  E& Back() {
    assert(!Empty());
    return ring_[(head_ + Len() - 1) % cap_];
  }
  E& Offset(size_t i) {
    assert(i < Len());
    return ring_[(head_ + i) % cap_];
  }
  void Clear() {
    for (size_t i = 0; i < cap_; ++i) ring_[i] = E{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void Grow() {
    size_t n = cap_ ? cap_ * 2 : 1;
    auto fresh = std::make_unique<E[]>(n);
    size_t len = Len();
    for (size_t i = 0; i < len; ++i) fresh[i] = std::move(ring_[(head_ + i) % cap_]);
    ring_ = std::move(fresh);
    head_ = 0;
    tail_ = cap_;  // the old capacity: the buffer was full (or empty at 0)
    cap_ = n;
    full_ = false;
  }

  std::unique_ptr<E[]> ring_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace veltrane::transport::tuic::congestion_v2
