// Picker runs several coroutines under one derived context and keeps the
// first success (cancelling the context so the rest stop early) and the
// first failure.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/runtime.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrane::picker {

template <typename T>
class Picker {
 public:
  // fn(ctx) returns asio::awaitable<Result<T>> and should end when ctx
  // ends. It starts on a new task on the picker's executor. A result
  // without error wins, empty or not; an exception counts as a failure.
  template <typename F>
  void Go(F fn) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->running++ == 0) st_->idle.Reset();
    }
    runtime::Spawn(st_->ex, Run(st_, std::move(fn)), "picker");
  }

  // Waits until every started function has returned, ends the derived
  // context and returns the first success, or T{} when none succeeded.
  // A cancelled wait returns at once with what is known so far.
  asio::awaitable<T> Wait() {
    std::shared_ptr<State> st = st_;
    co_await st->idle.Wait();
    Cancel(*st);
    std::lock_guard lk(st->mu);
    co_return st->result;
  }

  // The first failure, if any.
  ::veltrane::Error Error() const {
    std::lock_guard lk(st_->mu);
    return st_->err;
  }

  // Ends the derived context; the functions still running finish on their own.
  ::veltrane::Error Close() {
    Cancel(*st_);
    return {};
  }

  // The context every function receives.
  const Context::Ptr& Ctx() const { return st_->ctx; }

 private:
  template <typename U>
  friend std::pair<Picker<U>, Context::Ptr> WithTimeout(asio::any_io_executor, const Context::Ptr&,
                                                        Context::Clock::duration);

  struct State {
    asio::any_io_executor ex;
    Context::Ptr ctx;
    Context::CancelFunc cancel;  // cleared after its first use
    std::mutex mu;
    int running = 0;
    runtime::AsyncEvent idle;  // set while nothing runs
    bool won = false;
    T result{};
    bool failed = false;
    ::veltrane::Error err;
  };

  explicit Picker(std::shared_ptr<State> st) : st_(std::move(st)) { st_->idle.Set(); }

  static void Cancel(State& st) {
    Context::CancelFunc c;
    {
      std::lock_guard lk(st.mu);
      c = std::move(st.cancel);
      st.cancel = nullptr;
    }
    if (c) c();
  }

  template <typename F>
  static asio::awaitable<void> Run(std::shared_ptr<State> st, F fn) {
    std::optional<Result<T>> r;
    try {
      r.emplace(co_await fn(st->ctx));
    } catch (const std::exception& e) {
      r.emplace(::veltrane::Error::New(e.what()));
    } catch (...) {
      r.emplace(::veltrane::Error::New("unknown failure"));
    }
    bool cancel = false;
    {
      std::lock_guard lk(st->mu);
      if (r->ok()) {
        if (!st->won) {
          st->won = true;
          st->result = std::move(r->value());
          cancel = true;
        }
      } else if (!st->failed) {
        st->failed = true;
        st->err = r->error();
      }
    }
    if (cancel) Cancel(*st);
    std::lock_guard lk(st->mu);
    if (--st->running == 0) st->idle.Set();
  }

  std::shared_ptr<State> st_;
};

// A picker whose functions start on ex and share a context derived from
// parent that ends with it, after timeout, or when the picker cancels it.
template <typename T>
std::pair<Picker<T>, Context::Ptr> WithTimeout(asio::any_io_executor ex, const Context::Ptr& parent,
                                               Context::Clock::duration timeout) {
  auto st = std::make_shared<typename Picker<T>::State>();
  // The deadline's timer runs where the functions do, not on the shared
  // background thread.
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout, ex);
  st->ex = std::move(ex);
  st->ctx = ctx;
  st->cancel = std::move(cancel);
  return {Picker<T>(std::move(st)), std::move(ctx)};
}

}  // namespace veltrane::picker
