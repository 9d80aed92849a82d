// The time a timer-driven task sleeps against, handed in so tests can move
// it by hand: SystemClock sleeps on a steady timer, ManualClock only when
// the test advances it.
#pragma once

#include "app/runtime/sync.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tamrix::runtime {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Returns after d has passed on this clock; cancellable like any wait.
  virtual asio::awaitable<void> Sleep(Duration d) = 0;
};

// The steady clock.
std::shared_ptr<Clock> SystemClock();

class ManualClock : public Clock {
 public:
  TimePoint Now() override;
  asio::awaitable<void> Sleep(Duration d) override;
  // Moves the time on and wakes the sleepers whose time has come.
  void Advance(Duration d);
  // Sleeps in progress.
  size_t Sleepers();
  // Blocks the calling thread until at least n sleeps are in progress;
  // false when that did not happen within limit.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  size_t sleepers_ = 0;
  Notifier moved_;
};

}  // namespace tamrix::runtime
