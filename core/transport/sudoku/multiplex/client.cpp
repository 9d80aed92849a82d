#include "core/transport/sudoku/multiplex/client.h"

#include "core/common/utils/utils.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/early.h"
#include "core/transport/sudoku/kip.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane::sudoku::multiplex {

namespace {

// Returns when the context ends or the signal closes.
using Subscriber = std::function<void(const std::shared_ptr<runtime::Waker>&)>;

asio::awaitable<void> WaitEither(Context::Ptr ctx, CloseSignal* sig, Subscriber sub) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<runtime::Waker>(ex);
  std::shared_ptr<Context::AfterFuncHandle> h;
  if (ctx && ctx->CanEnd()) h = ctx->AfterFunc(ex, [w] { w->Wake(); });
  if (sig) sig->Subscribe(w);
  if (sub) sub(w);
  (void)co_await w->Wait();
  if (h) h->Stop();
}

Error ClosedConnError() { return Error(NetErrc::closed); }

}  // namespace

void MultiplexClient::Subscribe(const std::shared_ptr<runtime::Waker>& w) {
  if (!sess_) {
    w->Wake();
    return;
  }
  sess_->Done().Subscribe(w);
}

asio::awaitable<Result<net::ConnPtr>> MultiplexClient::Dial(Context::Ptr ctx, std::string target) {
  if (IsClosed()) co_return Error::New("multiplex session is closed");
  if (utils::TrimSpace(target).empty()) co_return Error::New("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) co_return Error::Wrap("encode target address failed", addr.error());
  if (ctx && ctx->Done()) co_return ctx->Err();
  auto s = co_await sess_->OpenStream(std::move(*addr));
  if (!s) co_return s.error();
  co_return net::ConnPtr(*s);
}

Error MultiplexClient::Close() {
  if (sess_) sess_->Close();
  return {};
}

asio::awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(Context::Ptr ctx, net::ConnPtr conn,
                                                                 SessionOptions opt) {
  if (!conn) co_return Error::New("nil conn");
  if (auto e = co_await WriteKIPMessage(*conn, KIPTypeStartMux, {})) co_return Error::Wrap("write mux start failed", e);
  if (auto* w = dynamic_cast<HTTPMaskReadyWaiter*>(conn.get())) {
    if (auto e = co_await w->WaitHTTPMaskReady(ctx)) co_return Error::Wrap("warm mux tunnel failed", e);
  }
  auto s = Session::NewClient(conn, std::move(opt));
  if (!s) co_return Error::Wrap("start multiplex session failed", s.error());
  co_return std::make_shared<MultiplexClient>(*s);
}

Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr conn, SessionOptions opt) {
  if (!conn) return Error::New("nil conn");
  auto s = Session::NewServer(std::move(conn), std::move(opt));
  if (!s) return s.error();
  return std::make_shared<MultiplexServer>(*s);
}

asio::awaitable<Result<MultiplexServer::Incoming>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Error::New("nil session");
  auto a = co_await sess_->AcceptStream();
  if (!a) co_return a.error();
  auto d = DecodeAddress(a->payload);
  if (!d) {
    a->stream->Close();
    co_return d.error();
  }
  co_return Incoming{a->stream, d->text};
}

Error MultiplexServer::Close() {
  if (sess_) sess_->Close();
  return {};
}

Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexBaseDialer base, MultiplexDialer::Options opt) {
  if (!base) return Error::New("nil multiplex base dialer");
  return std::make_shared<MultiplexDialer>(std::move(base), std::move(opt));
}

MultiplexDialer::~MultiplexDialer() {
  if (client_) client_->Close();
}

MultiplexClientPtr MultiplexDialer::ClientForTest() {
  std::lock_guard lk(mu_);
  return client_;
}

asio::awaitable<Result<net::ConnPtr>> MultiplexDialer::Dial(Context::Ptr ctx, std::string target) {
  if (!ctx) ctx = Context::Background();
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await getOrCreateClient(ctx);
    if (!c) co_return c.error();
    auto client = *c;
    auto r = co_await client->Dial(ctx, target);
    if (r) {
      startMaintaining(ex);
      co_return r;
    }
    if (!client->IsClosed()) co_return r.error();
    discardClient(client);
    last = r.error();
  }
  co_return Error::Wrap("multiplex open stream failed", last);
}

asio::awaitable<Result<MultiplexClientPtr>> MultiplexDialer::getOrCreateClient(Context::Ptr ctx) {
  if (!ctx) ctx = Context::Background();
  for (;;) {
    std::shared_ptr<CloseSignal> wait;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return ClosedConnError();
      if (client_ && !client_->IsClosed()) co_return client_;
      if (creating_) {
        wait = createDone_;
      } else {
        creating_ = true;
        createDone_ = std::make_shared<CloseSignal>();
      }
    }
    if (wait) {
      Subscriber none;
      co_await WaitEither(ctx, wait.get(), std::move(none));
      if (ctx->Done()) co_return ctx->Err();
      continue;
    }
    auto pair = Context::WithCancel(ctx);
    Context::Ptr child = pair.first;
    Context::CancelFunc cancel = pair.second;
    std::shared_ptr<CloseSignal> done;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        creating_ = false;
        done = std::move(createDone_);
      } else {
        createStop_ = cancel;
      }
    }
    if (done) {
      done->Close();
      cancel();
      co_return ClosedConnError();
    }
    auto res = co_await createClient(child);
    cancel();
    bool wasClosed = false;
    {
      std::lock_guard lk(mu_);
      createStop_ = nullptr;
      if (res && !closed_) {
        client_ = *res;
      } else if (res) {
        (*res)->Close();
      }
      creating_ = false;
      done = std::move(createDone_);
      wasClosed = closed_;
    }
    if (done) done->Close();
    if (wasClosed) co_return ClosedConnError();
    co_return res;
  }
}

asio::awaitable<Result<MultiplexClientPtr>> MultiplexDialer::createClient(Context::Ptr ctx) {
  auto task = dialBase_(ctx);
  auto base = co_await std::move(task);
  if (!base) co_return base.error();
  net::ConnPtr conn = *base;
  auto ex = co_await asio::this_coro::executor;
  // A creation cancelled while the start message is on its way closes the
  // carrier, so the start cannot hang.
  auto hook = ctx->AfterFunc(ex, [conn] { conn->Close(); });
  auto c = co_await StartMultiplexClient(ctx, conn, opt_.Session);
  bool stopped = hook->Stop();
  if (!c) {
    conn->Close();
    co_return c.error();
  }
  if (!stopped) {
    (*c)->Close();
    Error e = ctx->Err();
    if (!e) e = ClosedConnError();
    co_return e;
  }
  co_return *c;
}

void MultiplexDialer::discardClient(const MultiplexClientPtr& c) {
  std::lock_guard lk(mu_);
  if (client_ == c) client_.reset();
}

void MultiplexDialer::startMaintaining(const asio::any_io_executor& callerEx) {
  asio::any_io_executor ex = opt_.Executor ? opt_.Executor : callerEx;
  Context::Ptr ctx;
  std::shared_ptr<CloseSignal> done;
  {
    std::lock_guard lk(mu_);
    if (closed_ || maintainDone_) return;
    auto pair = Context::WithCancel(Context::Background());
    ctx = pair.first;
    maintainStop_ = pair.second;
    maintainDone_ = std::make_shared<CloseSignal>();
    done = maintainDone_;
  }
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<MultiplexDialer> d, Context::Ptr c, std::shared_ptr<CloseSignal> sig) -> asio::awaitable<void> {
        // Declared in this order so that the reference to the dialer goes
        // (on this executor) before the done signal wakes a Shutdown.
        struct Closer {
          std::shared_ptr<CloseSignal> s;
          ~Closer() { s->Close(); }
        } closer{sig};
        auto dialer = std::move(d);
        co_await dialer->Maintain(c);
      }(self, ctx, done),
      asio::detached);
}

asio::awaitable<bool> MultiplexDialer::waitRetry(Context::Ptr ctx, std::chrono::milliseconds d) {
  if (opt_.Wait) {
    auto task = opt_.Wait(ctx, d);
    co_return co_await std::move(task);
  }
  if (ctx->Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  CancelOnDone guard(ctx, ex);
  auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
  (void)ec;
  co_return !ctx->Done();
}

asio::awaitable<void> MultiplexDialer::Maintain(Context::Ptr ctx) {
  if (!ctx) ctx = Context::Background();
  for (;;) {
    auto backoff = kMultiplexRetryFirst;
    MultiplexClientPtr client;
    for (;;) {
      auto c = co_await getOrCreateClient(ctx);
      if (c) {
        client = *c;
        break;
      }
      if (ctx->Done() || c.error().Is(NetErrc::closed)) co_return;
      if (bool ok = co_await waitRetry(ctx, backoff); !ok) co_return;
      backoff = std::min(backoff * 2, kMultiplexRetryMax);
    }
    Subscriber sub = [client](const std::shared_ptr<runtime::Waker>& w) { client->Subscribe(w); };
    co_await WaitEither(ctx, nullptr, std::move(sub));
    if (ctx->Done()) co_return;
    discardClient(client);
    if (bool ok = co_await waitRetry(ctx, kMultiplexRetryFirst); !ok) co_return;
  }
}

Error MultiplexDialer::Close() {
  Context::CancelFunc createStop, maintainStop;
  MultiplexClientPtr client;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    createStop = std::move(createStop_);
    client = std::move(client_);
    client_.reset();
    maintainStop = std::move(maintainStop_);
  }
  if (maintainStop) maintainStop();
  if (createStop) createStop();
  if (client) client->Close();
  return {};
}

asio::awaitable<void> MultiplexDialer::Shutdown() {
  Close();
  std::shared_ptr<CloseSignal> done;
  {
    std::lock_guard lk(mu_);
    done = maintainDone_;
  }
  if (!done) co_return;
  Subscriber none;
  co_await WaitEither(nullptr, done.get(), std::move(none));
}

}  // namespace veltrane::sudoku::multiplex
