#include "app/runtime/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/random.h>

#include <cerrno>

namespace tamrix::runtime {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> Sleep(Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

class OsRandom final : public RandomSource {
 public:
  bool Fill(void* buf, size_t len) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
      ssize_t n = ::getrandom(p, len, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandom() {
  static const std::shared_ptr<RandomSource> r = std::make_shared<OsRandom>();
  return r;
}

asio::awaitable<int> SleepValue(std::shared_ptr<Clock> clock, Clock::Duration d) {
  auto sleep = clock->Sleep(d);
  co_await std::move(sleep);
  co_return 0;
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::WallNow() {
  std::lock_guard lk(mu_);
  return wall_;
}

void ManualClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

asio::awaitable<void> ManualClock::Sleep(Duration d) {
  TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    deadline = now_ + d;
    ++sleepers_;
  }
  cv_.notify_all();
  // Counted out however the sleep ends, cancellation included.
  struct Leave {
    ManualClock* c;
    ~Leave() {
      std::lock_guard lk(c->mu_);
      --c->sleepers_;
    }
  } leave{this};
  for (;;) {
    uint64_t seen = moved_.Version();
    if (Now() >= deadline) co_return;
    co_await moved_.WaitPast(seen);
  }
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  moved_.Notify();
}

size_t ManualClock::Sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

}  // namespace tamrix::runtime
