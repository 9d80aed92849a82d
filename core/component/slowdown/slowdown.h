// Back-off between repeated attempts after failures: a delay that grows by
// a factor per attempt between a minimum and a maximum, optionally drawn at
// random below its upper end, and a gate that lets the first failures
// through at once and makes every later attempt wait first.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace veltrane::slowdown {

using Duration = std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, std::chrono::nanoseconds min, std::chrono::nanoseconds max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Unset (zero or negative) fields fall back to 2, 100 ms and 10 s.
  double Factor = 0;
  bool Jitter = false;
  std::chrono::nanoseconds Min{0};
  std::chrono::nanoseconds Max{0};

  // The delay of the given attempt (counted from 0): Min × Factor^attempt,
  // with jitter drawn uniformly between Min and that, kept within [Min, Max].
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  // The delay of the current attempt; advances the attempt in the same step.
  std::chrono::nanoseconds Duration();
  void Reset() { attempt_.store(0); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  // How a wait passes the time: returns once d has passed (no error) or ctx
  // has ended (its error). The default runs a timer; tests put a virtual
  // clock in its place.
  using Sleeper = std::function<asio::awaitable<Error>(Context::Ptr ctx, Duration d)>;

  SlowDown(double factor, bool jitter, Duration min, Duration max) : backoff_(factor, jitter, min, max) {}
  SlowDown(const SlowDown&) = delete;
  SlowDown& operator=(const SlowDown&) = delete;

  void SetSleeper(Sleeper s) { sleeper_ = std::move(s); }

  // Waits the back-off's next delay; the context's error when it ends first.
  asio::awaitable<Error> Wait(Context::Ptr ctx);

  Backoff& GetBackoff() { return backoff_; }
  int64_t ErrTimes() const { return errTimes_.load(); }

  // Bookkeeping of Do: a failure adds one, a success clears the count and
  // the back-off.
  void Failed() { errTimes_.fetch_add(1); }
  void Succeeded() {
    errTimes_.store(0);
    backoff_.Reset();
  }

 private:
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
  Sleeper sleeper_;
};

// 10 ms to 1 s, factor 2, with jitter.
SlowDown New();

// The timer wait behind SlowDown::Wait.
asio::awaitable<Error> SleepContext(Context::Ptr ctx, Duration d);

// Runs op (a callable giving asio::awaitable<Result<T>>) through s: after
// more than ten consecutive failures each run waits first; a context that
// ends during that wait gives its error and op is not run.
template <typename T, typename Op>
asio::awaitable<Result<T>> Do(SlowDown& s, Context::Ptr ctx, Op op) {
  if (s.ErrTimes() > 10) {
    Error err = co_await s.Wait(ctx);
    if (err) co_return err;
  }
  Result<T> r = co_await op();
  if (r.ok()) {
    s.Succeeded();
  } else {
    s.Failed();
  }
  co_return r;
}

}  // namespace veltrane::slowdown
