// Building blocks of the multiplexed session implementations (HTTP/2,
// smux, yamux): byte queues on a chunk pool, a wake-up, a hop to the
// session's executor.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::net::session_parts {

class Notifier;

// The notifiers of one execution context. At the context's shutdown the
// waits still pending are destroyed, not run, as a timer's are: a waiting
// task's frame holds the handler that would resume it, a cycle nothing
// else breaks.
class NotifierRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit NotifierRegistry(asio::execution_context& c) : asio::execution_context::service(c) {}
  void Add(Notifier* n);
  void Remove(Notifier* n);

 private:
  void shutdown() override;
  std::mutex mu_;
  Notifier* first_ = nullptr;  // a list through Notifier::prev_ and next_
};

// Wakes every task waiting on it; waiters check their condition again.
// Only used on the session's executor, so no wake-up is lost between a
// check and the wait, and waiters resume there. A wait is the waiting
// task's handler kept here, and Notify posts one call of all of them: no
// timer, so no reactor lock and no timer queue per wait.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex)
      : ex_(ex),
        io_(ex_.target<asio::io_context::executor_type>()),
        reg_(&asio::use_service<NotifierRegistry>(asio::query(ex, asio::execution::context))) {
    reg_->Add(this);
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Tasks still waiting wake.
  ~Notifier() {
    Notify();
    if (reg_) reg_->Remove(this);
  }

  // Wakes the tasks waiting now, after this returns and never inside it.
  void Notify() {
    if (waits_.empty()) return;
    for (auto& w : waits_) Detach(w);
    if (waits_.size() == 1) {
      Resume(std::move(waits_.front().h), true);
    } else {
      std::vector<WaitHandler> hs;
      hs.reserve(waits_.size());
      for (auto& w : waits_) {
        if (w.id) hs.push_back(std::move(w.h));
      }
      Post([hs = std::move(hs)]() mutable {
        for (auto& h : hs) std::move(h)(true);
      });
    }
    waits_.clear();
  }

  // False when the waiting task itself was cancelled.
  asio::awaitable<bool> Wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](WaitHandler h) { Start(std::move(h)); }, asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  friend class NotifierRegistry;
  // What co_await of a use_awaitable operation hands the initiation: the
  // waiting task itself, resumed by calling it. (The waiting task's spawn
  // keeps the context's work counted while it waits.)
  using WaitHandler = asio::async_result<asio::use_awaitable_t<>, void(bool)>::handler_type;
  struct Pending {
    uint64_t id;
    WaitHandler h;
    asio::cancellation_slot slot;
  };
  // In the waiting task's cancellation slot while the wait is here.
  struct Cancel {
    Notifier* n;
    uint64_t id;
    void operator()(asio::cancellation_type) {
      if (Notifier* to = std::exchange(n, nullptr)) to->Cancelled(id);
    }
  };

  void Start(WaitHandler&& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    const uint64_t id = ++last_id_;
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, id});
    waits_.push_back({id, std::move(h), slot});
  }

  // The wait leaves its task's slot, so a later cancel cannot reach here.
  static void Detach(Pending& w) {
    if (w.slot.is_connected()) w.slot.clear();
  }

  void Resume(WaitHandler&& h, bool ok) {
    Post([h = std::move(h), ok]() mutable { std::move(h)(ok); });
  }

  // Straight to an io_context's executor when that is what ex_ holds: the
  // type-erased executor would wrap f in one more allocated function.
  template <typename F>
  void Post(F&& f) {
    if (io_) {
      asio::post(*io_, std::forward<F>(f));
    } else {
      asio::post(ex_, std::forward<F>(f));
    }
  }

  // The entry stays, emptied (id 0), until the next Notify: the handler
  // cannot be move-assigned, so it is not erased from the middle.
  void Cancelled(uint64_t id) {
    auto it = std::find_if(waits_.begin(), waits_.end(), [id](const Pending& w) { return w.id == id; });
    if (it == waits_.end()) return;
    // The slot is the one running this: its Cancel is off already, and
    // the task clears the slot when it resumes.
    it->id = 0;
    it->slot = {};
    Resume(std::move(it->h), false);
    if (std::all_of(waits_.begin(), waits_.end(), [](const Pending& w) { return w.id == 0; })) waits_.clear();
  }

  asio::any_io_executor ex_;
  const asio::io_context::executor_type* io_;  // inside ex_, or null
  NotifierRegistry* reg_;
  std::vector<Pending> waits_;
  uint64_t last_id_ = 0;
  Notifier* prev_ = nullptr;
  Notifier* next_ = nullptr;
};

inline void NotifierRegistry::Add(Notifier* n) {
  std::lock_guard lk(mu_);
  n->next_ = first_;
  if (first_) first_->prev_ = n;
  first_ = n;
}

inline void NotifierRegistry::Remove(Notifier* n) {
  std::lock_guard lk(mu_);
  if (n->prev_) {
    n->prev_->next_ = n->next_;
  } else {
    first_ = n->next_;
  }
  if (n->next_) n->next_->prev_ = n->prev_;
  n->prev_ = n->next_ = nullptr;
}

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

// Runs a on ex, straight away when the caller is on ex already (no hop, so
// its value needs no box).
template <typename T>
asio::awaitable<T> Here(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != ex) co_return co_await On(ex, std::move(a));
  co_return co_await std::move(a);
}

}  // namespace veltrane::net::session_parts
