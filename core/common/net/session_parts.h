// Building blocks of the multiplexed session implementations (HTTP/2,
// smux, yamux): byte queues on a chunk pool, a wake-up, a hop to the
// session's executor.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::net::session_parts {

// Wakes every task waiting on it; waiters check their condition again.
// Only used on the session's executor, so no wake-up is lost between a
// check and the wait.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  void Notify() { t_.cancel(); }
  // False when the waiting task itself was cancelled.
  asio::awaitable<bool> Wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer t_;
};

// Emptied chunks of a session's byte queues, taken again by the next
// bytes: recycled memory is still in cache, fresh memory costs page faults
// and the allocator's work.
class ChunkPool {
 public:
  static constexpr size_t kChunk = 32768;
  static constexpr size_t kKept = 32;

  std::vector<uint8_t> Take() {
    std::vector<uint8_t> c;
    if (!spare_.empty()) {
      c = std::move(spare_.back());
      spare_.pop_back();
    }
    c.reserve(kChunk);
    return c;
  }
  void Give(std::vector<uint8_t>&& c) {
    if (c.capacity() != kChunk || spare_.size() >= kKept) return;
    c.clear();
    spare_.push_back(std::move(c));
  }
  // Idle sessions keep nothing.
  void Release() { spare_ = {}; }

 private:
  std::vector<std::vector<uint8_t>> spare_;
};

// A stream's bytes in chunks: appended at the back (small appends share a
// chunk, so tiny frames cost no more memory than their bytes), read from
// the front.
class ByteQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(ChunkPool& pool, std::span<const uint8_t> b) {
    size_ += b.size();
    while (!b.empty()) {
      if (q_.empty() || q_.back().size() == q_.back().capacity()) q_.push_back(pool.Take());
      auto& c = q_.back();
      size_t n = std::min(b.size(), c.capacity() - c.size());
      c.insert(c.end(), b.begin(), b.begin() + static_cast<long>(n));
      b = b.subspan(n);
    }
  }

  // Copies out up to out.size() bytes, without taking them.
  size_t Peek(std::span<uint8_t> out) const {
    size_t n = 0, at = front_;
    for (auto it = q_.begin(); it != q_.end() && n < out.size(); ++it, at = 0) {
      size_t take = std::min(out.size() - n, it->size() - at);
      std::memcpy(out.data() + n, it->data() + at, take);
      n += take;
    }
    return n;
  }

  // Drops the first n bytes (at most size()).
  void Drop(ChunkPool& pool, size_t n) {
    size_ -= n;
    while (n > 0) {
      auto& c = q_.front();
      size_t take = std::min(n, c.size() - front_);
      front_ += take;
      n -= take;
      if (front_ == c.size()) {
        pool.Give(std::move(c));
        q_.pop_front();
        front_ = 0;
      }
    }
  }

  size_t Read(ChunkPool& pool, std::span<uint8_t> out) {
    size_t n = Peek(out);
    Drop(pool, n);
    return n;
  }

  void Clear(ChunkPool& pool) {
    for (auto& c : q_) pool.Give(std::move(c));
    q_.clear();
    front_ = 0;
    size_ = 0;
  }

 private:
  std::deque<std::vector<uint8_t>> q_;
  size_t front_ = 0;  // read offset into q_.front()
  size_t size_ = 0;
};

template <typename T>
asio::awaitable<std::optional<T>> Boxed(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs a on ex (the session's) and hands its value back on the caller's
// executor; T need not be default-constructible.
template <typename T>
asio::awaitable<T> On(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto boxed = Boxed(std::move(a));
  auto r = co_await asio::co_spawn(ex, std::move(boxed), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace veltrane::net::session_parts
