// The idle item pool: items made on demand by a factory, kept for reuse up
// to a count and an age, and handed to an eviction function when dropped.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace veltrane::idlepool {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

template <typename T>
class Pool {
 public:
  using Factory = std::function<asio::awaitable<Result<T>>(Context::Ptr)>;
  using Evict = std::function<void(T)>;

  struct Config {
    size_t size = 10;
    int64_t max_age_ms = 0;  // 0: no age limit
    Evict evict;
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };
  using Option = std::function<void(Config&)>;

  static Option WithSize(size_t n) {
    return [n](Config& c) { c.size = n; };
  }
  static Option WithAge(int64_t ms) {
    return [ms](Config& c) { c.max_age_ms = ms; };
  }
  static Option WithEvict(Evict fn) {
    return [fn = std::move(fn)](Config& c) { c.evict = fn; };
  }
  // Tests give their own clock.
  static Option WithClock(Clock now) {
    return [now = std::move(now)](Config& c) { c.now = now; };
  }

  explicit Pool(Factory factory, std::vector<Option> options = {}) : factory_(std::move(factory)) {
    for (const auto& o : options) o(cfg_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // What is still queued goes to the eviction function, once.
  ~Pool() {
    std::deque<Entry> left;
    {
      std::lock_guard lk(mu_);
      left.swap(q_);
    }
    if (!cfg_.evict) return;
    for (auto& e : left) cfg_.evict(std::move(e.item));
  }

  asio::awaitable<Result<T>> Get() { return GetContext(Context::Background()); }

  // The oldest queued item young enough, else a new one from the factory
  // (its error as it is); items too old are evicted on the way.
  asio::awaitable<Result<T>> GetContext(Context::Ptr ctx) {
    auto now = cfg_.now();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          e.emplace(std::move(q_.front()));
          q_.pop_front();
        }
      }
      if (!e) break;
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (cfg_.max_age_ms != 0 && age > cfg_.max_age_ms) {
        if (cfg_.evict) cfg_.evict(std::move(e->item));
        continue;
      }
      co_return Result<T>(std::move(e->item));
    }
    co_return co_await factory_(std::move(ctx));
  }

  // Queues item; with the queue full, item itself is evicted.
  void Put(T item) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() < cfg_.size) {
        q_.push_back(Entry{std::move(item), cfg_.now()});
        return;
      }
    }
    if (cfg_.evict) cfg_.evict(std::move(item));
  }

 private:
  struct Entry {
    T item;
    std::chrono::steady_clock::time_point time;
  };
  Factory factory_;
  Config cfg_;
  std::mutex mu_;
  std::deque<Entry> q_;
};

}  // namespace veltrane::idlepool
