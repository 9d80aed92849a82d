#include "core/transport/sudoku/obfs/httpmask/preconnect.h"

#include "core/common/runtime/runtime.h"

namespace veltrane::sudoku::httpmask {

const std::shared_ptr<PreconnectLimiter>& PreconnectLimiter::Global() {
  static const std::shared_ptr<PreconnectLimiter> l = std::make_shared<PreconnectLimiter>(64);
  return l;
}

bool PreconnectLimiter::TryAcquire() {
  size_t n = used_.load();
  while (n < slots_) {
    if (used_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void PreconnectLimiter::Release() { used_.fetch_sub(1); }

PreparedConnPool::PreparedConnPool(std::shared_ptr<PreconnectLimiter> limiter, std::shared_ptr<TunnelClock> clock)
    : limiter_(std::move(limiter)), clock_(clock ? std::move(clock) : SteadyTunnelClock()) {}

void PreparedConnPool::changedLocked() {
  for (auto& w : waiters_) w->Wake();
  waiters_.clear();
}

size_t PreparedConnPool::Ready() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}

int PreparedConnPool::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void PreparedConnPool::Fill(const asio::any_io_executor& ex, Context::Ptr ctx, int target, PrepareFunc prepare,
                            std::function<void()> done) {
  int missing = 0;
  if (target > 0 && prepare) {
    std::lock_guard lk(mu_);
    if (!closed_) missing = target - static_cast<int>(ready_.size()) - pending_;
    if (missing > 0) {
      pending_ += missing;
      changedLocked();
    }
  }
  if (missing <= 0) {
    if (done) done();
    return;
  }
  auto left = std::make_shared<std::atomic<int>>(missing);
  for (int i = 0; i < missing; i++)
    runtime::Spawn(ex, prepareOne(shared_from_this(), ex, ctx, prepare, left, done), "sudoku preconnect");
}

asio::awaitable<void> PreparedConnPool::prepareOne(std::shared_ptr<PreparedConnPool> self, asio::any_io_executor ex,
                                                   Context::Ptr ctx, PrepareFunc prepare,
                                                   std::shared_ptr<std::atomic<int>> left,
                                                   std::function<void()> done) {
  const bool granted = !self->limiter_ || self->limiter_->TryAcquire();
  net::ConnPtr conn;
  if (granted) {
    auto r = co_await prepare(ctx);
    if (r) conn = *r;
  }
  bool kept = false;
  uint64_t id = 0;
  net::TimePoint at;
  auto w = std::make_shared<runtime::Waker>(ex);
  {
    std::lock_guard lk(self->mu_);
    self->pending_--;
    if (conn && !self->closed_) {
      id = ++self->nextID_;
      at = self->clock_->Now() + kLifetime;
      self->ready_.push_back(Entry{conn, ex, at, id, w});
      kept = true;
    }
    self->changedLocked();
  }
  if (!kept) {
    if (granted && self->limiter_) self->limiter_->Release();
    if (conn) conn->Close();
  } else {
    runtime::Spawn(ex, expire(self, id, at, w), "sudoku preconnect expiry");
  }
  if (left->fetch_sub(1) == 1 && done) done();
}

asio::awaitable<void> PreparedConnPool::expire(std::shared_ptr<PreparedConnPool> self, uint64_t id,
                                               net::TimePoint at, std::shared_ptr<runtime::Waker> w) {
  // Woken early only once the entry has left the pool.
  co_await self->clock_->WaitUntil(w, at);
  std::deque<Entry> gone;
  {
    std::lock_guard lk(self->mu_);
    for (auto it = self->ready_.begin(); it != self->ready_.end(); ++it) {
      if (it->id != id) continue;
      gone.push_back(std::move(*it));
      self->ready_.erase(it);
      self->changedLocked();
      break;
    }
  }
  self->drop(std::move(gone));
}

asio::awaitable<Result<net::ConnPtr>> PreparedConnPool::Take(asio::any_io_executor ex, Context::Ptr ctx) {
  for (;;) {
    std::shared_ptr<runtime::Waker> w;
    std::optional<Entry> e;
    bool expired = false;
    {
      std::lock_guard lk(mu_);
      auto it = ready_.begin();
      while (it != ready_.end() && it->ex != ex) ++it;
      if (it != ready_.end()) {
        e = std::move(*it);
        ready_.erase(it);
        changedLocked();
        expired = clock_->Now() >= e->expiresAt;
      } else {
        if (pending_ == 0 || closed_) co_return net::ConnPtr{};
        w = std::make_shared<runtime::Waker>(ex);
        waiters_.push_back(w);
      }
    }
    if (e) {
      e->expiry->Wake();
      if (limiter_) limiter_->Release();
      if (!expired && e->conn) co_return e->conn;
      if (e->conn) e->conn->Close();
      continue;
    }
    std::shared_ptr<Context::AfterFuncHandle> h;
    if (ctx && ctx->CanEnd()) h = ctx->AfterFunc(ex, [w] { w->Wake(); });
    auto ec = co_await w->Wait();
    if (h) h->Stop();
    if (ctx && ctx->Done()) co_return ctx->Err();
    if (ec) co_return Error(ec);
  }
}

std::deque<PreparedConnPool::Entry> PreparedConnPool::takeAllLocked() {
  std::deque<Entry> all;
  all.swap(ready_);
  changedLocked();
  return all;
}

void PreparedConnPool::drop(std::deque<Entry> entries) {
  for (auto& e : entries) {
    e.expiry->Wake();
    if (limiter_) limiter_->Release();
    if (e.conn) e.conn->Close();
  }
}

void PreparedConnPool::Close() {
  std::deque<Entry> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    all = takeAllLocked();
  }
  drop(std::move(all));
}

void PreparedConnPool::ClearIdle() {
  std::deque<Entry> all;
  {
    std::lock_guard lk(mu_);
    all = takeAllLocked();
  }
  drop(std::move(all));
}

}  // namespace veltrane::sudoku::httpmask
