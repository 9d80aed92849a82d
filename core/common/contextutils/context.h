// Cancellation contexts: a thread-safe tree of scopes that end by cancel or
// deadline, with after-functions and a bridge to Asio cancellation slots.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrane {

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"; counts as a time-out.
extern const Error ErrDeadlineExceeded;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;
  // Cancels with a cause that Cause reads back (none: ErrCanceled); Err is
  // ErrCanceled either way.
  using CancelCauseFunc = std::function<void(const Error& cause)>;

  // The root: never ends and has no done signal.
  static Ptr Background();
  static std::pair<Ptr, CancelFunc> WithCancel(const Ptr& parent);
  static std::pair<Ptr, CancelCauseFunc> WithCancelCause(const Ptr& parent);
  // The deadline's timer runs on timerExecutor when one is given (a task's
  // own worker, so that the connection path never waits on the shared
  // background thread), else on the background executor.
  static std::pair<Ptr, CancelFunc> WithDeadline(const Ptr& parent, Clock::time_point deadline,
                                                 asio::any_io_executor timerExecutor = {});
  static std::pair<Ptr, CancelFunc> WithTimeout(const Ptr& parent, Clock::duration timeout,
                                                asio::any_io_executor timerExecutor = {});
  // A child carrying one value under key; it ends with its parent.
  static Ptr WithValue(const Ptr& parent, const void* key, std::shared_ptr<const void> value);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Whether the context can end at all (false for Background and its values).
  bool CanEnd() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended, else no error.
  Error Err() const;
  // Once ended: the cause given to its CancelCauseFunc, or the one it took
  // from the ancestor that ended it, else Err. No error before.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  std::shared_ptr<const void> Value(const void* key) const;
  template <typename T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  class AfterFuncHandle;
  // Runs fn once, posted to ex, when the context ends (at once when it has
  // ended). Stop() on the handle prevents it and reports true, or reports
  // false when fn has already been started.
  std::shared_ptr<AfterFuncHandle> AfterFunc(asio::any_io_executor ex, std::function<void()> fn);

  // Returns once the context has ended; a cancelled wait returns too.
  asio::awaitable<void> Wait();

  struct Node;

 private:
  // Lets make_shared, and only this class, build one (one allocation with
  // its count).
  struct Made {
    explicit Made() = default;
  };

 public:
  Context(Made, std::shared_ptr<Node> n) : node_(std::move(n)) {}

 private:
  static Ptr Make(std::shared_ptr<Node> n) { return std::make_shared<Context>(Made{}, std::move(n)); }
  std::shared_ptr<Node> node_;
};

class Context::AfterFuncHandle {
 public:
  bool Stop();
  AfterFuncHandle(std::weak_ptr<Node> n, uint64_t id) : node_(std::move(n)), id_(id) {}

 private:
  std::weak_ptr<Node> node_;
  uint64_t id_;
};

// Emits terminal cancellation on a slot when a context ends, so an Asio
// operation bound to slot() is interrupted. Made and destroyed on the
// coroutine's own executor.
class CancelOnDone {
 public:
  CancelOnDone(const Context::Ptr& ctx, asio::any_io_executor ex);
  ~CancelOnDone();
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;
  asio::cancellation_slot slot();

 private:
  struct State {
    asio::cancellation_signal sig;
    bool alive = true;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Context::AfterFuncHandle> handle_;
};

}  // namespace veltrane
