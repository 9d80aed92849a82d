// What the stream and packet deadline wrappers share: the emulated read
// deadline, the two mode flags, and one result slot that holds the outcome
// of a background read until a reader takes it.
#pragma once

#include "core/common/net/deadline/pipe_deadline.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::net::deadline::detail {

// Keeps a direct read counted while it runs in the wrapped connection, so
// that a deadline set meanwhile goes to that connection instead.
class DirectToken {
 public:
  DirectToken() = default;
  explicit DirectToken(std::atomic<int>* c) : c_(c) {}
  DirectToken(DirectToken&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  DirectToken& operator=(DirectToken&& o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~DirectToken() {
    if (c_) c_->fetch_sub(1);
  }

 private:
  std::atomic<int>* c_ = nullptr;
};

enum class Path { kDirect, kEmulate };

template <typename R>
class Emulation {
 public:
  enum : int { kIdle, kRunning, kResult };

  // At most one background read runs per wrapper: it holds the slot while
  // it runs and leaves its result there.
  struct Slot {
    std::mutex mu;
    std::atomic<int> state{kIdle};
    R result{};
    std::vector<std::shared_ptr<Waker>> waiters;

    void Deliver(R r) {
      std::vector<std::shared_ptr<Waker>> w;
      {
        std::lock_guard lk(mu);
        result = std::move(r);
        state.store(kResult, std::memory_order_release);
        w.swap(waiters);
      }
      for (auto& x : w) x->Wake();
    }
  };

  TimePoint Deadline() const { return TimePoint(Clock::duration(deadline_.load())); }
  bool SlotIdle() const { return slot_->state.load(std::memory_order_acquire) == kIdle; }
  bool ReaderReplaceable() const { return SlotIdle() && (disabled_.load() || Deadline() == kNoDeadline); }

  // Stores t as the emulated read deadline. True when the wrapped
  // connection must take t itself: emulation is off for good, which a
  // deadline set while a direct read runs in that connection brings about.
  bool SetReadDeadline(TimePoint t) {
    if (disabled_.load()) return true;
    // Stored before in_read_ is looked at, while a direct read counts
    // itself before it looks at the deadline: one of the two sees the other.
    deadline_.store(t.time_since_epoch().count());
    if (in_read_.load() > 0) {
      disabled_.store(true);
      // A read that saw the deadline and went on to emulate still ends at it.
      pipe_.Set(t);
      return true;
    }
    pipe_.Set(t);
    return false;
  }

  // Whether a read that finds the slot idle goes straight to the wrapped
  // connection; such a read holds tok until it returns.
  Path Choose(DirectToken& tok) {
    if (disabled_.load()) return Path::kDirect;
    in_read_.fetch_add(1);
    if (Deadline() == kNoDeadline) {
      tok = DirectToken(&in_read_);
      return Path::kDirect;
    }
    in_read_.fetch_sub(1);
    // A setter that saw this read counted has turned emulation off.
    return disabled_.load() ? Path::kDirect : Path::kEmulate;
  }

  // The emulated read. serve(R&, bool& done) hands out (part of) a waiting
  // result and says whether it is used up; direct(DirectToken) reads the
  // wrapped connection; start(slot) begins a background read that delivers
  // into the slot; fail(ec) is the outcome for an error of our own. A
  // waiting result is served before a passed deadline is reported, so data
  // that arrived is never held back by a time-out.
  template <typename Out, typename Serve, typename Direct, typename Start, typename Fail>
  asio::awaitable<Out> Read(Serve serve, Direct direct, Start start, Fail fail) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waker> waker;
    for (;;) {
      auto sig = pipe_.Wait();
      if (!waker && slot_->state.load(std::memory_order_acquire) != kResult) waker = std::make_shared<Waker>(ex);
      std::optional<Out> out;
      bool go_direct = false, spawn = false;
      DirectToken tok;
      {
        std::lock_guard lk(slot_->mu);
        int st = slot_->state.load(std::memory_order_relaxed);
        if (st == kResult) {
          bool done = false;
          out.emplace(serve(slot_->result, done));
          if (done) {
            slot_->result = R{};
            slot_->state.store(kIdle, std::memory_order_release);
          }
        } else if (sig->Fired()) {
          out.emplace(fail(make_error_code(NetErrc::timeout)));
        } else if (st == kIdle && Choose(tok) == Path::kDirect) {
          go_direct = true;
        } else if (waker) {
          if (st == kIdle) {
            slot_->state.store(kRunning, std::memory_order_release);
            spawn = true;
          }
          slot_->waiters.push_back(waker);
        } else {
          continue;  // a result went meanwhile: come back with a waker
        }
      }
      if (out) co_return std::move(*out);
      if (go_direct) {
        auto aw = direct(std::move(tok));
        co_return co_await std::move(aw);
      }
      if (spawn) start(slot_);
      auto ec = co_await WaitOrSignal(waker, sig);
      {
        std::lock_guard lk(slot_->mu);
        std::erase(slot_->waiters, waker);
      }
      if (ec) co_return fail(ec);
    }
  }

 private:
  std::atomic<Clock::rep> deadline_{0};
  PipeDeadline pipe_;
  std::atomic<bool> disabled_{false};
  std::atomic<int> in_read_{0};
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace veltrane::net::deadline::detail
