#include "core/common/net/deadline/pipe_deadline.h"

#include "core/common/runtime/runtime.h"

#include <algorithm>

namespace veltrane::net::deadline {

void Signal::Fire() {
  std::vector<std::shared_ptr<Waker>> w;
  {
    std::lock_guard lk(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    w.swap(waiters_);
  }
  for (auto& x : w) x->Wake();
}

bool Signal::Subscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  waiters_.push_back(w);
  return true;
}

void Signal::RemoveWaker(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, w);
}

struct PipeDeadline::State {
  std::mutex mu;
  // Bumped by every Set, so a timer that fires after being replaced does nothing.
  uint64_t gen = 0;
  TimePoint at{};
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();

  // Called with mu held.
  void StopTimer() {
    if (!timer) return;
    auto ex = timer->get_executor();
    asio::post(ex, [t = std::move(timer)] { t->cancel(); });
    timer.reset();
  }
};

PipeDeadline::PipeDeadline() : st_(std::make_shared<State>()) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lk(st_->mu);
  ++st_->gen;
  st_->StopTimer();
}

void PipeDeadline::Set(TimePoint t) {
  auto& s = *st_;
  std::lock_guard lk(s.mu);
  auto now = Clock::now();
  if (s.timer) {
    // A timer that was due may not have fired its signal yet: do it for it.
    if (s.at != kNoDeadline && s.at <= now) s.cancel->Fire();
    s.StopTimer();
  }
  ++s.gen;
  s.at = t;
  bool fired = s.cancel->Fired();
  if (t == kNoDeadline) {
    if (fired) s.cancel = std::make_shared<Signal>();
    return;
  }
  if (t > now) {
    if (fired) s.cancel = std::make_shared<Signal>();
    auto timer = std::make_shared<asio::steady_timer>(runtime::BackgroundExecutor());
    s.timer = timer;
    std::weak_ptr<State> ws = st_;
    uint64_t gen = s.gen;
    // The timer is armed on its own thread, which is the only one touching it.
    asio::post(timer->get_executor(), [timer, t, ws, gen] {
      timer->expires_at(t);
      timer->async_wait([ws, gen](const boost::system::error_code& ec) {
        if (ec) return;
        auto st = ws.lock();
        if (!st) return;
        std::lock_guard lk(st->mu);
        if (st->gen == gen) st->cancel->Fire();
      });
    });
    return;
  }
  if (!fired) s.cancel->Fire();
}

std::shared_ptr<Signal> PipeDeadline::Wait() const {
  std::lock_guard lk(st_->mu);
  return st_->cancel;
}

asio::awaitable<std::error_code> WaitOrSignal(const std::shared_ptr<Waker>& w, const std::shared_ptr<Signal>& sig) {
  if (!sig->Subscribe(w)) co_return std::error_code{};
  auto ec = co_await w->Wait();
  sig->RemoveWaker(w);
  co_return ec;
}

}  // namespace veltrane::net::deadline
