// A client transport's one session and the single dial that makes it: the
// first request that finds no usable session dials, and the requests that
// come meanwhile wait for that dial instead of each opening a connection of
// their own. The HTTP/2 and HTTP/3 transports keep their session here.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/xsync/latch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

namespace veltrane::httputils {

// S: a shared_ptr to a session (Available, InFlight, Close); C: the
// connection a dial gives and a session is made on.
template <class S, class C>
class SessionSlot {
 public:
  struct Steps {
    std::function<asio::awaitable<Result<C>>(Context::Ptr)> dial;
    // A session on a newly dialled connection; runs under the slot's lock.
    std::function<S(C)> adopt;
    // Closes a connection whose dial ended after Close.
    std::function<void(const C&)> drop;
    // What every request gets once the slot is closed (each transport has
    // its own text or code).
    std::function<Error()> closed;
    // Whether a request waiting for another's dial gives up when its own
    // context ends.
    bool waitEndsWithCtx = false;
  };

  explicit SessionSlot(Steps steps) : steps_(std::move(steps)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // The usable session, dialled if there is none. With notCached set, that
  // error instead of a dial.
  asio::awaitable<Result<S>> Get(Context::Ptr ctx, const Error* notCached = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      std::shared_ptr<Pending> p;
      bool dialer = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return steps_.closed();
        if (current_ && current_->Available()) co_return current_;
        if (notCached) co_return *notCached;
        if (!pending_) {
          pending_ = std::make_shared<Pending>();
          dialer = true;
        }
        p = pending_;
      }
      if (!dialer) {
        std::error_code ec;
        if (steps_.waitEndsWithCtx && ctx->CanEnd()) {
          auto r = co_await (p->done.AsyncWait() || ctx->Wait());
          if (r.index() == 1 || ctx->Done()) co_return ctx->Err();
          ec = std::get<0>(r);
        } else {
          ec = co_await p->done.AsyncWait();
        }
        if (ec) co_return Error(ec);
        if (p->err) co_return p->err;
        continue;
      }
      auto c = co_await steps_.dial(ctx);
      {
        std::lock_guard lk(mu_);
        pending_.reset();
        if (!c) {
          p->err = c.error();
        } else if (closed_) {
          steps_.drop(*c);
          p->err = steps_.closed();
        } else {
          if (current_) current_->Close();
          current_ = steps_.adopt(std::move(*c));
          p->session = current_;
        }
      }
      p->done.Release();
      if (p->err) co_return p->err;
      co_return p->session;
    }
  }

  // Closes the session when no request is on it.
  void CloseIdle() {
    std::lock_guard lk(mu_);
    if (current_ && current_->InFlight() == 0) {
      current_->Close();
      current_.reset();
    }
  }
  // Closes the session; the next request dials again.
  void CloseCurrent() {
    std::lock_guard lk(mu_);
    if (current_) current_->Close();
    current_.reset();
  }
  // Closes the session; every later request fails.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (current_) current_->Close();
    current_.reset();
  }
  S Current() const {
    std::lock_guard lk(mu_);
    return current_;
  }

 private:
  // One dial, as the requests that wait for it see it.
  struct Pending {
    xsync::Latch done;
    S session;
    Error err;
  };

  Steps steps_;
  mutable std::mutex mu_;
  S current_;
  std::shared_ptr<Pending> pending_;
  bool closed_ = false;
};

}  // namespace veltrane::httputils
