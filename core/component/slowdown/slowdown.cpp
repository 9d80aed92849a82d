#include "core/component/slowdown/slowdown.h"

#include "core/common/utils/random.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace veltrane::slowdown {
namespace {

using std::chrono::nanoseconds;

// Uniform in [0, 1) from 53 random bits; jitter needs no cryptographic
// source, so each thread draws from its own generator.
double Uniform01() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    utils::RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return std::mt19937_64(seed);
  }();
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

nanoseconds Backoff::ForAttempt(double attempt) const {
  const nanoseconds min = Min.count() > 0 ? Min : std::chrono::milliseconds(100);
  const nanoseconds max = Max.count() > 0 ? Max : std::chrono::seconds(10);
  if (min >= max) return max;
  const double factor = Factor > 0 ? Factor : 2;
  const double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, attempt);
  if (Jitter) d = Uniform01() * (d - minf) + minf;
  // 2^63 is the first double beyond the largest duration.
  if (!(d < 0x1.0p63)) return max;
  const nanoseconds dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

nanoseconds Backoff::Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

SlowDown New() { return SlowDown(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)); }

asio::awaitable<Error> SleepContext(Context::Ptr ctx, Duration d) {
  if (ctx && ctx->Done()) co_return ctx->Err();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  CancelOnDone on_done(ctx, ex);
  co_await timer.async_wait(asio::bind_cancellation_slot(on_done.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ctx && ctx->Done()) co_return ctx->Err();
  co_return Error{};
}

asio::awaitable<Error> SlowDown::Wait(Context::Ptr ctx) {
  const Duration d = backoff_.Duration();
  if (sleeper_) co_return co_await sleeper_(std::move(ctx), d);
  co_return co_await SleepContext(std::move(ctx), d);
}

}  // namespace veltrane::slowdown
