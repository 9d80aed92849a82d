// A run-once guard that can be reset, and wrappers that run a function or a
// value-producing function once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace veltrane::once {

class Once;
void Reset(Once& o);
bool Done(const Once& o);

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn unless the guard has run. A caller that arrives while another
  // runs fn waits for it. The guard counts as run when fn ends, also when
  // it ends by throwing (the exception reaches this caller). Calling Do of
  // the same guard from inside fn would wait for ever, so it throws
  // std::logic_error instead.
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire) == 1) return;
    if (runner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      throw std::logic_error("once: Do called from inside its own function");
    }
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed) == 1) return;
    Running running(*this);
    std::forward<F>(fn)();
  }

 private:
  friend void Reset(Once& o);
  friend bool Done(const Once& o);

  // Marks the running thread, and sets the flag when fn ends however it
  // ends, unless fn reset the guard meanwhile.
  struct Running {
    explicit Running(Once& o) : o(o) {
      o.resetInside_ = false;
      o.runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Running() {
      o.runner_.store(std::thread::id{}, std::memory_order_relaxed);
      o.done_.store(o.resetInside_ ? 0 : 1, std::memory_order_release);
    }
    Once& o;
  };

  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
  std::atomic<std::thread::id> runner_{};
  bool resetInside_ = false;  // guarded by mu_ (only the runner touches it)
};

// Makes the guard behave as if it had never run. It waits for a first call
// whose function is still running. Called from inside that function, it
// cannot wait for it: the run then does not count, and the next Do runs
// the function again.
inline void Reset(Once& o) {
  if (o.runner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    o.resetInside_ = true;
    return;
  }
  std::lock_guard lk(o.mu_);
  o.done_.store(0, std::memory_order_release);
}

// Whether the guard's function has run.
inline bool Done(const Once& o) { return o.done_.load(std::memory_order_acquire) == 1; }

// A function that runs fn on its first call only. When fn throws, the
// exception is kept and thrown again by every call; fn never runs again.
template <typename F>
auto OnceFunc(F fn) {
  struct State {
    Once once;
    std::optional<F> fn;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  st->fn.emplace(std::move(fn));
  return [st]() {
    st->once.Do([&st] {
      try {
        (*st->fn)();
      } catch (...) {
        st->failure = std::current_exception();
      }
      st->fn.reset();
    });
    if (st->failure) std::rethrow_exception(st->failure);
  };
}

// A function that runs fn on its first call only and returns that run's
// value on every call. When fn throws, every call throws that exception.
template <typename F>
auto OnceValue(F fn) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  struct State {
    Once once;
    std::optional<F> fn;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  st->fn.emplace(std::move(fn));
  return [st]() -> T {
    st->once.Do([&st] {
      try {
        st->value.emplace((*st->fn)());
      } catch (...) {
        st->failure = std::current_exception();
      }
      st->fn.reset();
    });
    if (st->failure) std::rethrow_exception(st->failure);
    return *st->value;
  };
}

}  // namespace veltrane::once
