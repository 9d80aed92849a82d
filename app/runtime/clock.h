// The time a timer-driven task sleeps against, handed in so tests can move
// it by hand: SystemClock sleeps on a steady timer, ManualClock only when
// the test advances it. The wall clock (check times, dates in records) moves
// with it, and the random source beside it can be replaced the same way.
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
  // UTC wall time.
  virtual std::chrono::system_clock::time_point WallNow() { return std::chrono::system_clock::now(); }
  // Returns after d has passed on this clock; cancellable like any wait.
  virtual asio::awaitable<void> Sleep(Duration d) = 0;
};

// The steady clock.
std::shared_ptr<Clock> SystemClock();

// clock->Sleep(d) with a value, so it can race another wait with `||`.
asio::awaitable<int> SleepValue(std::shared_ptr<Clock> clock, Clock::Duration d);

class ManualClock : public Clock {
 public:
  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  asio::awaitable<void> Sleep(Duration d) override;
  // Moves both times on and wakes the sleepers whose time has come.
  void Advance(Duration d);
  // Sets the wall time alone (it starts at the real time of construction).
  void SetWall(std::chrono::system_clock::time_point t);
  // Sleeps in progress.
  size_t Sleepers();
  // Blocks the calling thread until at least n sleeps are in progress;
  // false when that did not happen within limit.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  std::chrono::system_clock::time_point wall_ = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
  size_t sleepers_ = 0;
  Notifier moved_;
};

// The operating system's random bytes (getrandom), replaceable in tests.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // False when the source failed; buf is then unspecified.
  virtual bool Fill(void* buf, size_t len) = 0;
};
std::shared_ptr<RandomSource> SystemRandom();

}  // namespace tamrix::runtime
