#include "app/runtime/sync.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace tamrix::runtime {
namespace detail {

using ErrorCode = boost::system::error_code;

// A suspended coroutine's handler, run once on its own executor.
struct Completion {
  virtual ~Completion() = default;
  virtual void Complete(ErrorCode ec) = 0;
};

template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void Complete(ErrorCode ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { h(ec); });
  }
  Handler handler;
};

struct Waiter {
  std::unique_ptr<Completion> completion;
  size_t want = 0;
  bool done = false;  // granted or cancelled; guarded by the owner's mutex
};
using WaiterPtr = std::shared_ptr<Waiter>;

void CompleteAll(std::vector<std::unique_ptr<Completion>>& list, ErrorCode ec) {
  for (auto& c : list) c->Complete(ec);
  list.clear();
}

// Suspends the calling coroutine until the owner completes its waiter.
// enqueue runs under the owner's lock and may grant at once (returns true).
template <typename State, typename Enqueue, typename Remove>
asio::awaitable<ErrorCode> Suspend(std::shared_ptr<State> s, size_t want, Enqueue enqueue, Remove remove) {
  // The initiation is a named local: g++ 12 destroys a capturing lambda
  // temporary inside a co_await expression twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto init = [s, want, enqueue, remove](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Waiter>();
        w->want = want;
        w->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
        // The slot is connected before the waiter is queued: once queued, a
        // notifier on another thread may complete it and the coroutine may
        // finish and free this lambda, its captures and the slot.
        if (slot.is_connected()) {
          slot.assign([s, weak = std::weak_ptr<Waiter>(w), remove](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            std::vector<std::unique_ptr<Completion>> granted;
            std::unique_ptr<Completion> mine;
            {
              std::lock_guard lk(s->mu);
              if (w->done) return;
              w->done = true;
              mine = std::move(w->completion);
              remove(*s, w, granted);
            }
            CompleteAll(granted, ErrorCode{});
            mine->Complete(asio::error::operation_aborted);
          });
        }
        std::unique_lock lk(s->mu);
        if (w->done) return;  // cancelled already
        if (enqueue(*s, w)) {
          w->done = true;
          auto c = std::move(w->completion);
          lk.unlock();
          if (slot.is_connected()) slot.clear();
          c->Complete(ErrorCode{});
        }
        // Queued: from here on only the waiter's completion may be touched.
      };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(init, token);
  co_return ec;
}

struct SemState {
  std::mutex mu;
  size_t permits;
  std::deque<WaiterPtr> queue;

  explicit SemState(size_t n) : permits(n) {}

  // Grants from the head while permits last; caller holds mu.
  void Drain(std::vector<std::unique_ptr<Completion>>& out) {
    while (!queue.empty() && queue.front()->want <= permits) {
      auto w = std::move(queue.front());
      queue.pop_front();
      permits -= w->want;
      w->done = true;
      out.push_back(std::move(w->completion));
    }
  }
  void Give(size_t n) {
    std::vector<std::unique_ptr<Completion>> granted;
    {
      std::lock_guard lk(mu);
      permits += n;
      Drain(granted);
    }
    CompleteAll(granted, ErrorCode{});
  }
};

struct NotifyState {
  std::mutex mu;
  uint64_t version = 0;
  bool closed = false;
  std::vector<WaiterPtr> waiters;
};

}  // namespace detail

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void Permit::Release() {
  if (s_) {
    auto s = std::move(s_);
    s->Give(n_);
    n_ = 0;
  }
}

Semaphore::Semaphore(size_t permits) : s_(std::make_shared<detail::SemState>(permits)) {}

std::optional<Permit> Semaphore::TryAcquire(size_t n) {
  std::lock_guard lk(s_->mu);
  if (!s_->queue.empty() || s_->permits < n) return std::nullopt;
  s_->permits -= n;
  return Permit(s_, n);
}

asio::awaitable<Permit> Semaphore::Acquire(size_t n) {
  if (auto p = TryAcquire(n)) co_return std::move(*p);
  auto ec = co_await detail::Suspend(
      s_, n,
      [](detail::SemState& s, const detail::WaiterPtr& w) {
        if (s.queue.empty() && s.permits >= w->want) {
          s.permits -= w->want;
          return true;
        }
        s.queue.push_back(w);
        return false;
      },
      [](detail::SemState& s, const detail::WaiterPtr& w, std::vector<std::unique_ptr<detail::Completion>>& granted) {
        s.queue.erase(std::remove(s.queue.begin(), s.queue.end(), w), s.queue.end());
        // A large waiter at the head may have held back smaller ones.
        s.Drain(granted);
      });
  if (ec) throw boost::system::system_error(ec);
  co_return Permit(s_, n);
}

void Semaphore::AddPermits(size_t n) { s_->Give(n); }

size_t Semaphore::Available() const {
  std::lock_guard lk(s_->mu);
  return s_->permits;
}

Notifier::Notifier() : s_(std::make_shared<detail::NotifyState>()) {}

void Notifier::Notify() {
  std::vector<std::unique_ptr<detail::Completion>> woken;
  {
    std::lock_guard lk(s_->mu);
    ++s_->version;
    for (auto& w : s_->waiters) {
      w->done = true;
      woken.push_back(std::move(w->completion));
    }
    s_->waiters.clear();
  }
  detail::CompleteAll(woken, {});
}

void Notifier::Close() {
  std::vector<std::unique_ptr<detail::Completion>> woken;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    for (auto& w : s_->waiters) {
      w->done = true;
      woken.push_back(std::move(w->completion));
    }
    s_->waiters.clear();
  }
  detail::CompleteAll(woken, {});
}

uint64_t Notifier::Version() const {
  std::lock_guard lk(s_->mu);
  return s_->version;
}

bool Notifier::Closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

asio::awaitable<void> Notifier::WaitPast(uint64_t seen) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed || s_->version != seen) co_return;
  }
  auto ec = co_await detail::Suspend(
      s_, seen,
      [](detail::NotifyState& s, const detail::WaiterPtr& w) {
        if (s.closed || s.version != w->want) return true;
        s.waiters.push_back(w);
        return false;
      },
      [](detail::NotifyState& s, const detail::WaiterPtr& w, std::vector<std::unique_ptr<detail::Completion>>&) {
        std::erase(s.waiters, w);
      });
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace tamrix::runtime
