#include "core/common/net/conn_context.h"

#include "core/common/runtime/runtime.h"

#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace veltrane::net {

struct ConnContextFinish::State {
  Context::Ptr ctx;
  std::shared_ptr<Context::AfterFuncHandle> handle;
  runtime::AsyncEvent closed;
};

ConnContextFinish SetupContextForConn(const Context::Ptr& ctx, const ConnPtr& c) {
  if (!ctx || !ctx->CanEnd()) return {};
  auto st = std::make_shared<ConnContextFinish::State>();
  st->ctx = ctx;
  std::weak_ptr<ConnContextFinish::State> weak = st;
  st->handle = ctx->AfterFunc(c->GetExecutor(), [c, weak] {
    c->Close();
    if (auto s = weak.lock()) s->closed.Set();
  });
  return ConnContextFinish(std::move(st));
}

namespace {

asio::awaitable<void> Finish(std::shared_ptr<ConnContextFinish::State> st, Error* err) {
  if (!st) co_return;
  if (st->handle->Stop()) co_return;
  // The context ended: the connection is being closed; wait for that.
  co_await st->closed.Wait();
  if (auto e = st->ctx->Err(); e && err != nullptr) *err = e;
}

}  // namespace

asio::awaitable<void> ConnContextFinish::operator()(Error* err) { return Finish(std::exchange(st_, nullptr), err); }

namespace {

// An unbuffered hand-over: Send waits until a receiver takes the value;
// Close fails waiting and later senders and ends every receive.
class ConnHandoff {
 public:
  struct Received {
    ConnPtr conn;
    bool cancelled = false;
  };

  asio::awaitable<bool> Send(ConnPtr c) {
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return false;
      if (!receivers_.empty()) {
        auto r = receivers_.front();
        receivers_.pop_front();
        r->conn = std::move(c);
        r->done = r->ok = true;
        r->ev.Set();
        co_return true;
      }
      w->conn = std::move(c);
      senders_.push_back(w);
    }
    auto ec = co_await w->ev.Wait();
    std::lock_guard lk(mu_);
    if (!w->done && ec) {
      std::erase(senders_, w);
      co_return false;
    }
    co_return w->ok;
  }

  asio::awaitable<Received> Receive() {
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      if (!senders_.empty()) {
        auto s = senders_.front();
        senders_.pop_front();
        ConnPtr c = std::move(s->conn);
        s->done = s->ok = true;
        s->ev.Set();
        co_return Received{std::move(c)};
      }
      if (closed_) co_return Received{};
      receivers_.push_back(w);
    }
    auto ec = co_await w->ev.Wait();
    std::lock_guard lk(mu_);
    if (w->done) co_return Received{std::move(w->conn)};
    std::erase(receivers_, w);
    co_return Received{nullptr, static_cast<bool>(ec)};
  }

  void Close() {
    std::deque<std::shared_ptr<Waiter>> s, r;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s.swap(senders_);
      r.swap(receivers_);
      for (auto& w : s) w->done = true;
      for (auto& w : r) w->done = true;
    }
    for (auto& w : s) w->ev.Set();
    for (auto& w : r) w->ev.Set();
    closed_ev_.Set();
  }

  asio::awaitable<void> WaitClosed() { co_await closed_ev_.Wait(); }

  // Takes the values of every sender waiting now, as receivers would.
  std::vector<ConnPtr> TakePending() {
    std::deque<std::shared_ptr<Waiter>> s;
    std::vector<ConnPtr> out;
    {
      std::lock_guard lk(mu_);
      s.swap(senders_);
      for (auto& w : s) {
        out.push_back(std::move(w->conn));
        w->done = w->ok = true;
      }
    }
    for (auto& w : s) w->ev.Set();
    return out;
  }

 private:
  struct Waiter {
    runtime::AsyncEvent ev;
    ConnPtr conn;
    bool done = false;  // under mu_
    bool ok = false;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> senders_, receivers_;
  runtime::AsyncEvent closed_ev_;
};

struct ListenerState {
  Context::Ptr ctx;
  Context::CancelFunc cancel;
  ListenerPtr inner;
  ConnHandler handle;
  PanicLog panicLog;
  ConnHandoff conns;

  std::mutex mu;
  bool once = false;     // the accept loop started, or Close came first
  bool closing = false;  // Close was called
  Error err;
  std::optional<asio::any_io_executor> loop_ex;

  Error Err() {
    std::lock_guard lk(mu);
    return err;
  }
  void Report(const Error& failure) {
    if (panicLog) panicLog(failure);
  }
};

Error FailureOf(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
  }
  return Error::New("unknown failure");
}

asio::awaitable<void> HandleConn(std::shared_ptr<ListenerState> st, ConnPtr raw) {
  ConnPtr out;
  Error failure;
  try {
    auto res = co_await st->handle(st->ctx, raw);
    if (!res) {
      raw->Close();
      co_return;
    }
    out = std::move(*res);
    if (auto awaited = co_await st->conns.Send(out)) co_return;
    failure = Error::New("handled connection after the listener closed");
  } catch (...) {
    failure = FailureOf(std::current_exception());
  }
  st->Report(failure);
  if (out && out != raw) out->Close();
  raw->Close();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<ListenerState> st) {
  Error failure;
  try {
    for (;;) {
      auto r = co_await st->inner->Accept();
      if (!r) {
        failure = r.error();
        break;
      }
      ConnPtr raw = std::move(*r);
      runtime::Spawn(raw->GetExecutor(), HandleConn(st, raw), "handle connection");
    }
  } catch (...) {
    failure = FailureOf(std::current_exception());
  }
  {
    std::lock_guard lk(st->mu);
    st->err = failure;
  }
  st->conns.Close();
}

// Closes c in a task of its own.
void CloseLater(const std::shared_ptr<ListenerState>& st, ConnPtr c) {
  auto ex = c->GetExecutor();
  asio::post(ex, [st, c = std::move(c)] {
    try {
      c->Close();
    } catch (...) {
      st->Report(FailureOf(std::current_exception()));
    }
  });
}

// Closes every handled connection that nobody accepted, until the loop ends.
asio::awaitable<void> Drain(std::shared_ptr<ListenerState> st) {
  for (;;) {
    auto got = co_await st->conns.Receive();
    if (!got.conn) co_return;
    CloseLater(st, std::move(got.conn));
  }
}

class HandleContextListener : public Listener {
 public:
  explicit HandleContextListener(std::shared_ptr<ListenerState> st) : st_(std::move(st)) {}
  ~HandleContextListener() override = default;

  asio::awaitable<Result<ConnPtr>> Accept() override {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    bool start = false, closing = false;
    {
      std::lock_guard lk(st->mu);
      if (!st->once) {
        st->once = true;
        st->loop_ex = ex;
        start = true;
      }
      closing = st->closing;
    }
    if (start) runtime::Spawn(ex, AcceptLoop(st), "accept loop");
    if (closing) {
      // Whatever is still handed over belongs to Close's drain.
      co_await st->conns.WaitClosed();
      co_return st->Err();
    }
    auto got = co_await st->conns.Receive();
    if (got.conn) co_return std::move(got.conn);
    if (got.cancelled) co_return Error(std::make_error_code(std::errc::operation_canceled));
    co_return st->Err();
  }

  std::error_code Close() override {
    auto st = st_;
    st->cancel();
    bool no_loop = false;
    std::optional<asio::any_io_executor> ex;
    {
      std::lock_guard lk(st->mu);
      if (!st->once) {
        st->once = true;
        no_loop = true;
        st->err = Error(NetErrc::closed);
      }
      st->closing = true;
      ex = st->loop_ex;
    }
    if (no_loop) st->conns.Close();
    auto ec = st->inner->Close();
    if (!no_loop) {
      // What waits for an Accept now is closed at once; what comes until the
      // loop has ended, by the drain.
      for (auto& c : st->conns.TakePending()) CloseLater(st, std::move(c));
      if (ex) runtime::Spawn(*ex, Drain(st), "listener drain");
    }
    return ec;
  }

  Address Addr() const override { return st_->inner->Addr(); }

 private:
  std::shared_ptr<ListenerState> st_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const Context::Ptr& ctx, ListenerPtr l, ConnHandler handle, PanicLog panicLog) {
  auto st = std::make_shared<ListenerState>();
  auto [c, cancel] = Context::WithCancel(ctx);
  st->ctx = std::move(c);
  st->cancel = std::move(cancel);
  st->inner = std::move(l);
  st->handle = std::move(handle);
  st->panicLog = std::move(panicLog);
  return std::make_shared<HandleContextListener>(std::move(st));
}

}  // namespace veltrane::net
