#include "core/transport/trusttunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace veltrane::transport::trusttunnel {

using namespace asio::experimental::awaitable_operators;

namespace {
// Idle HTTP connections are dropped after this long.
constexpr std::chrono::seconds kIdleConnTimeout{30};

// The round-trip task's report to Dial: set before the latch is released.
struct Ready {
  xsync::Latch latch;
  Error err;
};

// Waits for the latch, or for ctx's end (true).
asio::awaitable<bool> WaitOrDone(xsync::Latch& l, const Context::Ptr& ctx) {
  if (!ctx->CanEnd()) {
    co_await l.AsyncWait();
    co_return false;
  }
  auto r = co_await (l.AsyncWait() || ctx->Wait());
  co_return r.index() == 1;
}
}  // namespace

Result<std::shared_ptr<Client>> Client::New(Context::Ptr ctx, ClientOptions options) {
  auto c = std::shared_ptr<Client>(new Client);
  c->auth_ = BasicAuth(options.Username, options.Password);
  c->ctx_ = std::move(ctx);
  c->dialer_ = std::move(options.Dialer);
  c->server_ = std::move(options.Server);
  auto& protos = options.TLSConfig.NextProtos;
  const std::string want = options.QUIC ? "h3" : "h2";
  if (protos && !protos->empty()) {
    if (std::find(protos->begin(), protos->end(), want) == protos->end()) return Error::New("require alpn " + want);
  } else {
    protos = std::vector<std::string>{want};
  }
  if (options.QUIC) return Error::New("trusttunnel: quic (HTTP/3) tunnels are not available in this build");
  c->tls_ = std::move(options.TLSConfig);
  c->healthCheck_ = options.HealthCheck;
  c->healthInterval_ = options.HealthCheckInterval;
  std::weak_ptr<Client> weak = c;
  // HTTP/2 straight on the TLS stream (prior knowledge), always to the
  // configured server.
  auto dial = [weak](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error(NetErrc::closed);
    auto raw = co_await self->dialer_(ctx, self->server_);
    if (!raw) co_return raw.error();
    auto t = co_await vmess::StreamTLSConn(ctx, *raw, self->tls_);
    if (!t) {
      (*raw)->Close();
      co_return t.error();
    }
    co_return *t;
  };
  http2::Settings settings;
  settings.idleTimeout = kIdleConnTimeout;
  c->roundTripper_ = std::make_shared<http2::Transport>(std::move(dial), settings);
  return c;
}

Client::~Client() { Close(); }

http2::RequestHead Client::newConnectRequest(const std::string& target, std::string userAgent) const {
  http2::RequestHead r;
  r.method = "CONNECT";
  r.scheme = "https";
  r.authority = target;
  r.path.clear();
  r.headers = {{"User-Agent", std::move(userAgent)}, {"Proxy-Authorization", auth_}};
  return r;
}

void Client::start(const asio::any_io_executor& ex) {
  std::call_once(startOnce_, [&] {
    if (!healthCheck_ || closed_.load()) return;
    rearm();
    {
      std::lock_guard lk(healthMu_);
      healthCheckTimer_ = std::make_shared<asio::steady_timer>(ex);
    }
    asio::co_spawn(ex, loopHealthCheck(shared_from_this()), asio::detached);
  });
}

asio::awaitable<void> Client::loopHealthCheck(std::shared_ptr<Client> self) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(self->healthMu_);
    timer = self->healthCheckTimer_;
  }
  std::weak_ptr<Client> weak = self;
  Context::Ptr ctx = self->ctx_;
  const auto interval = self->healthInterval_;
  self.reset();  // the task keeps no client alive
  for (;;) {
    auto c = weak.lock();
    if (!c || c->closed_.load() || ctx->Done()) co_return;
    // Due once no tunnel has opened for the interval.
    auto due = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(c->lastTunnel_.load())) +
               interval;
    c.reset();
    if (std::chrono::steady_clock::now() < due) {
      timer->expires_at(due);
      boost::system::error_code ec;
      if (ctx->CanEnd()) {
        auto r = co_await (timer->async_wait(asio::redirect_error(asio::use_awaitable, ec)) || ctx->Wait());
        if (r.index() == 1) co_return;
      } else {
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    c = weak.lock();
    if (!c || c->closed_.load()) co_return;
    c->checks_++;
    auto [checkCtx, cancel] = Context::WithTimeout(ctx, interval);
    (void)co_await c->HealthCheck(checkCtx);
    cancel();
  }
}

asio::awaitable<Error> Client::HealthCheck(Context::Ptr ctx) {
  auto st = co_await roundTripper_->Open(ctx, newConnectRequest(std::string(kHealthCheckMagicAddress),
                                                                HealthCheckUserAgent()),
                                         false);
  Error out;
  if (!st) {
    out = st.error();
  } else {
    auto head = co_await (*st)->Response();
    if (!head) {
      out = head.error();
    } else if (head->status != 200) {
      out = Error::Format("unexpected status code: {}", head->status);
    }
    (*st)->Close();
  }
  rearm();
  co_return out;
}

asio::awaitable<Error> Client::roundTrip(Context::Ptr ctx, const httpConnPtr& conn, http2::RequestHead req) {
  auto ex = co_await asio::this_coro::executor;
  start(ex);
  count_++;
  std::weak_ptr<Client> weak = weak_from_this();
  conn->closeFn = [weak] {
    if (auto c = weak.lock()) c->count_--;
  };
  // The request lives until the tunnel closes, whatever the caller's
  // context does after Dial.
  auto [reqCtx, cancel] = Context::WithCancel(ctx_);
  conn->cancelFn = cancel;
  auto hctx = httputils::NewAddrContext(conn->addr, reqCtx);
  auto ready = std::make_shared<Ready>();
  auto task = [](std::shared_ptr<Client> self, Context::Ptr hctx, httpConnPtr conn, http2::RequestHead req,
                 std::shared_ptr<Ready> ready) -> asio::awaitable<void> {
    auto fail = [&](Error err) {
      conn->fail(err);
      conn->setup(nullptr, err);
    };
    auto st = co_await self->roundTripper_->Open(hctx, std::move(req), true);
    if (!st) {
      ready->err = st.error();
      ready->latch.Release();
      fail(st.error());
      co_return;
    }
    conn->setWriter(*st);
    ready->latch.Release();
    auto head = co_await (*st)->Response();
    if (!head) {
      (*st)->Close();
      fail(head.error());
      co_return;
    }
    if (head->status == 200) {
      self->rearm();
      conn->setup(*st, {});
      co_return;
    }
    (*st)->Close();
    fail(Error::Format("unexpected status code: {}", head->status));
  };
  asio::co_spawn(ex, task(shared_from_this(), hctx, conn, std::move(req), ready), asio::detached);
  if (co_await WaitOrDone(ready->latch, ctx)) co_return ctx->Err();
  co_return ready->err;
}

asio::awaitable<Result<net::ConnPtr>> Client::Dial(Context::Ptr ctx, const std::string& target) {
  auto h = std::make_shared<httpConn>(co_await asio::this_coro::executor);
  if (Error err = co_await roundTrip(ctx, h, newConnectRequest(target, TCPUserAgent()))) {
    h->Close();
    co_return err;
  }
  co_return net::ConnPtr(std::make_shared<tcpConn>(h));
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(Context::Ptr ctx) {
  auto h = std::make_shared<httpConn>(co_await asio::this_coro::executor);
  if (Error err = co_await roundTrip(ctx, h, newConnectRequest(std::string(kUDPMagicAddress), UDPUserAgent()))) {
    h->Close();
    co_return err;
  }
  co_return net::PacketConnPtr(std::make_shared<clientPacketConn>(h));
}

Error Client::Close() {
  closed_.store(true);
  if (roundTripper_) httputils::CloseTransport(*roundTripper_);
  std::lock_guard lk(healthMu_);
  if (auto t = healthCheckTimer_) asio::post(t->get_executor(), [t] { t->cancel(); });
  return {};
}

// --- the pool -----------------------------------------------------------------

Result<std::shared_ptr<PoolClient>> PoolClient::New(Context::Ptr ctx, ClientOptions options) {
  auto p = std::make_shared<PoolClient>();
  if (options.MaxConnections == 0 && options.MinStreams == 0 && options.MaxStreams == 0) {
    p->maxConnections_ = 8;
    p->minStreams_ = 5;
  } else {
    p->maxConnections_ = options.MaxConnections;
    p->minStreams_ = options.MinStreams;
    p->maxStreams_ = options.MaxStreams;
  }
  auto first = Client::New(ctx, options);
  if (!first) return first.error();
  p->clients_.push_back(*first);
  p->ctx_ = std::move(ctx);
  p->options_ = std::move(options);
  return p;
}

Result<ClientPtr> PoolClient::newTransportLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c) return c.error();
  clients_.push_back(*c);
  return *c;
}

Result<ClientPtr> PoolClient::getClient() {
  std::lock_guard lk(mutex_);
  if (clients_.empty()) return newTransportLocked();
  // The least loaded; the earliest on equal counts.
  ClientPtr best = clients_.front();
  for (const auto& c : clients_) {
    if (c->Count() < best->Count()) best = c;
  }
  const int64_t count = best->Count();
  if (count == 0) return best;
  if (maxConnections_ > 0) {
    if (clients_.size() >= size_t(maxConnections_) || count < minStreams_) return best;
    return newTransportLocked();
  }
  if (maxStreams_ > 0 && count < maxStreams_) return best;
  return newTransportLocked();
}

asio::awaitable<Result<net::ConnPtr>> PoolClient::Dial(Context::Ptr ctx, const std::string& target) {
  auto c = getClient();
  if (!c) co_return c.error();
  co_return co_await (*c)->Dial(std::move(ctx), target);
}

asio::awaitable<Result<net::PacketConnPtr>> PoolClient::ListenPacket(Context::Ptr ctx) {
  auto c = getClient();
  if (!c) co_return c.error();
  co_return co_await (*c)->ListenPacket(std::move(ctx));
}

Error PoolClient::Close() {
  std::lock_guard lk(mutex_);
  std::vector<Error> errs;
  for (auto& c : clients_) errs.push_back(c->Close());
  clients_.clear();
  return Error::Join(errs);
}

std::vector<ClientPtr> PoolClient::Clients() const {
  std::lock_guard lk(mutex_);
  return clients_;
}

}  // namespace veltrane::transport::trusttunnel
