// Single runs one function for every caller that arrives while it runs and
// hands its outcome, success or failure alike, to every caller that comes
// within a fixed time after the run ended.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/common/xsync/latch.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace veltrane::singledo {

template <typename T>
class Single {
 public:
  using Clock = std::chrono::steady_clock;
  // (value, error, shared): shared is false only for the caller whose call
  // ran the function.
  using Outcome = std::tuple<T, Error, bool>;

  // now: the clock, for tests; the steady clock by default.
  explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = {})
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn() returns Result<T> and runs on this thread. Callers that join a run
  // block until it ends, so a worker thread should use DoAsync.
  template <typename F>
  Outcome Do(F&& fn) {
    auto [c, runner, cached] = Join();
    if (cached) return std::move(*cached);
    if (!runner) {
      c->done.Wait();
      return Shared(*c);
    }
    try {
      Record(*c, std::forward<F>(fn)());
    } catch (...) {
      c->failure = std::current_exception();
    }
    return Finish(c);
  }

  // fn() returns asio::awaitable<Result<T>> and runs on the calling task.
  // A joining caller whose wait is cancelled gets the cancellation as its
  // error.
  template <typename F>
  asio::awaitable<Outcome> DoAsync(F fn) {
    Joined j = Join();
    if (j.cached) co_return std::move(*j.cached);
    std::shared_ptr<Call> c = std::move(j.call);
    if (!j.runner) {
      std::error_code ec = co_await c->done.AsyncWait();
      if (ec && !c->done.Released()) co_return Outcome{T{}, Error(ec), true};
      co_return Shared(*c);
    }
    try {
      Record(*c, co_await fn());
    } catch (...) {
      c->failure = std::current_exception();
    }
    co_return Finish(c);
  }

  // Forgets the cached outcome and the run in progress: the next Do runs
  // the function, while callers already waiting still get the old run's
  // outcome (which is not cached).
  void Reset() {
    std::lock_guard lk(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    xsync::Latch done;
    T val{};
    Error err;
    std::exception_ptr failure;
  };
  struct Cached {
    T val;
    Error err;
    Clock::time_point time;
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  struct Joined {
    std::shared_ptr<Call> call;
    bool runner = false;
    std::optional<Outcome> cached;
  };
  // The cached outcome, the call in progress to wait for, or a new call
  // that this caller runs.
  Joined Join() {
    std::lock_guard lk(mu_);
    if (result_ && Now() - result_->time < wait_) return {nullptr, false, Outcome{result_->val, result_->err, true}};
    result_.reset();
    if (call_) return {call_, false, std::nullopt};
    call_ = std::make_shared<Call>();
    return {call_, true, std::nullopt};
  }

  static void Record(Call& c, Result<T> r) {
    if (r.ok()) {
      c.val = std::move(r.value());
    } else {
      c.err = r.error();
    }
  }

  static Outcome Shared(const Call& c) {
    if (c.failure) std::rethrow_exception(c.failure);
    return Outcome{c.val, c.err, true};
  }

  Outcome Finish(const std::shared_ptr<Call>& c) {
    c->done.Release();
    {
      std::lock_guard lk(mu_);
      if (call_ == c) {
        call_.reset();
        if (!c->failure) result_ = Cached{c->val, c->err, Now()};
      }
    }
    if (c->failure) std::rethrow_exception(c->failure);
    return Outcome{c->val, c->err, false};
  }

  std::mutex mu_;
  const Clock::duration wait_;
  const std::function<Clock::time_point()> now_;
  std::shared_ptr<Call> call_;
  std::optional<Cached> result_;
};

}  // namespace veltrane::singledo
