// The deadline signal of connections that keep their deadlines themselves
// (the deadline wrappers, the in-memory pipe): a signal that fires when the
// deadline passes, and that waiters can wait on from any executor.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/sync.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::net::deadline {

// Fires once and stays fired.
class Signal {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Has w woken when the signal fires; false, and w not kept, when it has
  // fired already.
  bool Subscribe(const std::shared_ptr<Waker>& w);
  void RemoveWaker(const std::shared_ptr<Waker>& w);

 private:
  mutable std::mutex mu_;
  std::atomic<bool> fired_{false};
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// A deadline as a signal. Moving the deadline while somebody waits keeps
// the waiter's signal, so the waiter follows the new deadline; a fired
// signal is never reopened: clearing or extending the deadline after it
// fired installs a new one. Thread-safe; the timers run on the background
// executor.
class PipeDeadline {
 public:
  PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;
  ~PipeDeadline();

  // Sets, moves or clears (kNoDeadline) the deadline; a deadline now or in
  // the past fires the signal at once.
  void Set(TimePoint t);
  // The signal in force now.
  std::shared_ptr<Signal> Wait() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A deadline with none set and an open signal.
inline PipeDeadline MakePipeDeadline() { return PipeDeadline(); }

// Waits on the executor of the calling coroutine until w is woken or sig
// fires; operation_canceled when the caller's cancellation comes first.
asio::awaitable<std::error_code> WaitOrSignal(const std::shared_ptr<Waker>& w, const std::shared_ptr<Signal>& sig);

}  // namespace veltrane::net::deadline
