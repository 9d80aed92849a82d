// Group makes concurrent requests for one key share one execution of the
// work. A keeping group also holds finished results, which makes it a cache
// keyed by text that Forget and Reset clear.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/maphash/maphash.h"
#include "core/common/runtime/runtime.h"
#include "core/common/xsync/latch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::singleflight {

// What a call hands each requester.
template <typename T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;  // the call served more than one request
};

// A failure thrown by the function, with the stack of the task that ran it.
// It is thrown again in every Do requester of the call.
class PanicError : public std::exception {
 public:
  PanicError(std::exception_ptr value, std::string stack);
  // "<the failure's text>\n\n<stack>"
  const char* what() const noexcept override { return text_.c_str(); }
  // The thrown failure when it was a std::exception, else null.
  std::exception_ptr Unwrap() const;
  const std::string& Stack() const { return stack_; }

 private:
  std::exception_ptr value_;
  std::string stack_;
  std::string text_;
};

// A PanicError for value with the current stack, its first frame (this
// function) dropped.
PanicError NewPanicError(std::exception_ptr value);

// The one-result queue of a DoChan request. Receiving does not consume.
template <typename T>
class Chan {
 public:
  // The result, or nullopt when this wait was cancelled (the call goes on
  // and a later Recv still gets it).
  asio::awaitable<std::optional<Result<T>>> Recv() {
    co_await ready_.AsyncWait();
    co_return TryRecv();
  }
  // The result if it has arrived.
  std::optional<Result<T>> TryRecv() const {
    if (!ready_.Released()) return std::nullopt;
    return r_;
  }

 private:
  template <typename>
  friend class Group;
  void Send(Result<T> r) {
    r_ = std::move(r);
    ready_.Release();
  }
  Result<T> r_;
  xsync::Latch ready_;
};

template <typename T>
class Group {
 public:
  // storeResult: keep finished calls until Forget or Reset.
  explicit Group(bool storeResult = false) : st_(std::make_shared<State>()) { st_->storeResult = storeResult; }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // fn() returns veltrane::Result<T> and runs on this thread when this is
  // the first request for key; otherwise this thread blocks until the call
  // ends (at once for a kept result). Returns (value, error, shared). A
  // failure thrown by fn reaches every Do requester as PanicError.
  template <typename F>
  std::tuple<T, Error, bool> Do(const std::string& key, F&& fn) {
    std::unique_lock lk(st_->mu);
    auto it = st_->m.find(key);
    if (it != st_->m.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      lk.unlock();
      c->done.Wait();
      if (c->panic) std::rethrow_exception(c->panic);
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    st_->m.emplace(key, c);
    lk.unlock();
    std::exception_ptr failure;
    try {
      Record(*c, std::forward<F>(fn)());
    } catch (...) {
      failure = std::current_exception();
    }
    const bool shared = Finish(st_, key, c, failure);
    if (c->panic) std::rethrow_exception(c->panic);
    return {c->val, c->err, shared};
  }

  // Returns at once the queue that will carry this request's one result.
  // fn() returns asio::awaitable<veltrane::Result<T>>; when this request
  // starts the call, fn runs on a new task on ex. A request for a kept,
  // finished call is answered from the kept result at once.
  template <typename F>
  std::shared_ptr<Chan<T>> DoChan(const asio::any_io_executor& ex, const std::string& key, F fn) {
    auto ch = std::make_shared<Chan<T>>();
    std::unique_lock lk(st_->mu);
    auto it = st_->m.find(key);
    if (it != st_->m.end()) {
      Call& c = *it->second;
      c.dups++;
      if (c.finished) {
        ch->Send(ResultOf(c, true));
      } else {
        c.chans.push_back(ch);
      }
      return ch;
    }
    auto c = std::make_shared<Call>();
    c->chans.push_back(ch);
    st_->m.emplace(key, c);
    lk.unlock();
    runtime::Spawn(ex, RunChan(st_, key, std::move(c), std::move(fn)), "singleflight");
    return ch;
  }

  // The same request for a caller that waits for its result however long
  // the call takes: a request that starts the call runs fn in the caller's
  // own task, with no task or queue of its own. Other requests for key
  // join it as they would join a DoChan call. A joined wait that is
  // cancelled ends with "canceled", the call going on.
  template <typename F>
  asio::awaitable<Result<T>> DoAwait(const std::string& key, F fn) {
    std::shared_ptr<Chan<T>> ch;
    std::shared_ptr<Call> c;
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->m.find(key);
      if (it == st_->m.end()) {
        c = std::make_shared<Call>();
        st_->m.emplace(key, c);
      } else if (Call& joined = *it->second; joined.finished) {
        joined.dups++;
        ch = std::make_shared<Chan<T>>();
        ch->Send(ResultOf(joined, true));
      } else {
        joined.dups++;
        ch = std::make_shared<Chan<T>>();
        joined.chans.push_back(ch);
      }
    }
    if (ch) {
      auto r = ch->TryRecv();
      if (!r) r = co_await ch->Recv();
      if (!r) co_return Result<T>{T{}, Error::New("canceled"), true};
      co_return std::move(*r);
    }
    std::exception_ptr failure;
    try {
      Record(*c, co_await fn());
    } catch (...) {
      failure = std::current_exception();
    }
    const bool shared = Finish(st_, key, c, failure);
    co_return ResultOf(*c, shared);
  }

  // The next request for key starts a new call; a running call still
  // finishes for those already waiting on it.
  void Forget(const std::string& key) {
    std::shared_ptr<Call> gone;
    std::lock_guard lk(st_->mu);
    auto it = st_->m.find(key);
    if (it != st_->m.end()) {
      gone = std::move(it->second);
      st_->m.erase(it);
    }
  }

  // Forgets every key.
  void Reset() {
    Map gone;
    std::lock_guard lk(st_->mu);
    gone.swap(st_->m);
  }

 private:
  struct Call {
    xsync::Latch done;
    T val{};
    Error err;
    std::exception_ptr panic;  // a PanicError
    // Guarded by the group's lock:
    bool finished = false;
    int64_t dups = 0;
    std::vector<std::shared_ptr<Chan<T>>> chans;
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<Call>, maphash::Hasher<std::string>>;
  struct State {
    std::mutex mu;
    Map m;
    bool storeResult = false;
  };

  static void Record(Call& c, veltrane::Result<T> r) {
    if (r.ok()) {
      c.val = std::move(r.value());
    } else {
      c.err = r.error();
    }
  }

  // What a queue receives; a thrown failure cannot travel as an exception,
  // so it arrives as an error with the same text.
  static Result<T> ResultOf(const Call& c, bool shared) {
    if (c.panic) {
      try {
        std::rethrow_exception(c.panic);
      } catch (const std::exception& e) {
        return Result<T>{T{}, Error::New(e.what()), shared};
      }
    }
    return Result<T>{c.val, c.err, shared};
  }

  // Publishes the outcome to every requester; returns whether the call was
  // shared.
  static bool Finish(const std::shared_ptr<State>& st, const std::string& key, const std::shared_ptr<Call>& c,
                     std::exception_ptr failure) {
    if (failure) c->panic = std::make_exception_ptr(NewPanicError(failure));
    std::lock_guard lk(st->mu);
    c->done.Release();
    c->finished = true;
    if (!st->storeResult) {
      auto it = st->m.find(key);
      if (it != st->m.end() && it->second == c) st->m.erase(it);
    }
    const bool shared = c->dups > 0;
    for (auto& ch : c->chans) ch->Send(ResultOf(*c, shared));
    c->chans.clear();
    return shared;
  }

  template <typename F>
  static asio::awaitable<void> RunChan(std::shared_ptr<State> st, std::string key, std::shared_ptr<Call> c, F fn) {
    std::exception_ptr failure;
    try {
      Record(*c, co_await fn());
    } catch (...) {
      failure = std::current_exception();
    }
    Finish(st, key, c, failure);
  }

  std::shared_ptr<State> st_;
};

}  // namespace veltrane::singleflight
