// The clock of XHTTP's timers (the server's session reaper, the packet-up
// batch timer), so tests can move time by hand.
#pragma once

#include "core/common/runtime/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::transport::xhttp {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Whether the call was prevented.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Posts fn to ex once d has passed, unless the handle is stopped first.
  virtual std::shared_ptr<TimerHandle> AfterFunc(const asio::any_io_executor& ex, std::chrono::nanoseconds d,
                                                 std::function<void()> fn) = 0;
};

// Steady time.
std::shared_ptr<Clock> SystemClock();

// Time that moves only by Advance; for tests.
class ManualClock final : public Clock {
 public:
  std::shared_ptr<TimerHandle> AfterFunc(const asio::any_io_executor& ex, std::chrono::nanoseconds d,
                                         std::function<void()> fn) override;
  // Moves time on and posts every call that has become due.
  void Advance(std::chrono::nanoseconds d);
  // Calls waiting.
  size_t Pending() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace veltrane::transport::xhttp
