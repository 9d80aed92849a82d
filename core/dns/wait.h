// Small task helpers of the DNS clients: a one-value slot that a task fills
// and a caller waits for, raced against the end of the caller's context.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrane::dns {

// Waits until ev is set or ctx ends; true when ev is set (also when both
// happened, so a ready result always wins).
asio::awaitable<bool> AwaitEvent(std::shared_ptr<runtime::AsyncEvent> ev, Context::Ptr ctx);

// A queue of one value: Put never waits, later Puts are dropped. Shared by
// the task that fills it and the caller, so either may go first.
template <typename T>
class Slot {
 public:
  using Ptr = std::shared_ptr<Slot>;
  static Ptr Make() { return std::make_shared<Slot>(); }

  // Stores v unless a value is there already, and wakes the waiters.
  void Put(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      v_.emplace(std::move(v));
      closed_ = true;
    }
    ev_->Set();
  }
  // Ends the slot without a value (when none was put yet).
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ev_->Set();
  }
  bool Done() const { return ev_->IsSet(); }
  // The value once put; nothing while waiting or after a Close without one.
  // Taken once: a second Take finds nothing.
  std::optional<T> Take() {
    std::lock_guard lk(mu_);
    std::optional<T> r = std::move(v_);
    v_.reset();
    return r;
  }
  // Waits for a Put or Close, or for ctx to end; true when the slot ended.
  asio::awaitable<bool> Wait(Context::Ptr ctx) { return AwaitEvent(ev_, std::move(ctx)); }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::optional<T> v_;
  std::shared_ptr<runtime::AsyncEvent> ev_ = std::make_shared<runtime::AsyncEvent>();
};

// Runs aw on ex and resumes on the caller's executor (connections are
// used on their own executor whichever task asks).
template <typename T>
asio::awaitable<T> runOn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(aw);
  auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  auto w = wrap(std::move(aw));
  std::optional<T> r = co_await asio::co_spawn(ex, std::move(w), asio::use_awaitable);
  co_return std::move(*r);
}

// Context::Background() for a null context.
inline Context::Ptr OrBackground(Context::Ptr ctx) { return ctx ? std::move(ctx) : Context::Background(); }

}  // namespace veltrane::dns
