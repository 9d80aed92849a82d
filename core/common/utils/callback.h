// A registry of callbacks with closers. Emit runs every callback as its own
// task on the registry's executor, outside the registry's lock, so a
// callback may register or close without deadlock.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/runtime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace veltrane::utils {

// Ends one registration. Close runs once (later calls do nothing), always
// succeeds, and may be called from any thread, also from inside a callback
// and after the registry is gone.
class CallbackCloser {
 public:
  CallbackCloser() = default;
  Error Close() {
    if (s_ && !s_->closed.exchange(true)) s_->remove();
    return {};
  }

 private:
  template <typename T>
  friend class Callback;
  struct State {
    std::atomic<bool> closed{false};
    std::function<void()> remove;
  };
  explicit CallbackCloser(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;
};

template <typename T>
class Callback {
 public:
  using Func = std::function<void(T)>;

  explicit Callback(asio::any_io_executor ex = runtime::BackgroundExecutor()) : ex_(std::move(ex)) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  CallbackCloser Register(Func fn) {
    uint64_t id = 0;
    {
      std::unique_lock lk(reg_->mu);
      id = reg_->next++;
      reg_->list.emplace(id, std::make_shared<const Func>(std::move(fn)));
    }
    auto state = std::make_shared<CallbackCloser::State>();
    state->remove = [weak = std::weak_ptr<Registry>(reg_), id] {
      if (auto reg = weak.lock()) {
        std::unique_lock lk(reg->mu);
        reg->list.erase(id);
      }
    };
    return CallbackCloser(std::move(state));
  }

  // Starts every registered callback with its own copy of v; returns without
  // waiting for them, and they run in no fixed order.
  void Emit(const T& v) const {
    std::shared_lock lk(reg_->mu);
    for (const auto& [id, fn] : reg_->list) {
      asio::post(ex_, [fn = fn, v] {
        try {
          (*fn)(v);
        } catch (...) {
          runtime::ReportFailure("callback", std::current_exception());
        }
      });
    }
  }

 private:
  struct Registry {
    std::shared_mutex mu;
    // Keyed by registration order.
    std::map<uint64_t, std::shared_ptr<const Func>> list;
    uint64_t next = 0;
  };

  asio::any_io_executor ex_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
};

}  // namespace veltrane::utils
