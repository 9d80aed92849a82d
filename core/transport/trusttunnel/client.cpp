#include "core/transport/trusttunnel/client.h"

#include "core/common/http3/http3.h"
#include "core/component/quictls/quictls.h"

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

// A CONNECT stream of one transport and its answer's status.
class Client::roundTripper {
 public:
  virtual ~roundTripper() = default;
  // Tells ctx's connection hook the connection it uses, then opens the
  // stream; with body, the stream's writes are the request body.
  virtual asio::awaitable<Result<net::ConnPtr>> open(Context::Ptr ctx, std::string authority, http2::Headers headers,
                                                     bool body) = 0;
  virtual asio::awaitable<Result<int>> status(const net::ConnPtr& stream) = 0;
  virtual httputils::HTTPTransport& transport() = 0;
};

namespace {

// HTTP/2 straight on the TLS stream (prior knowledge), always to the
// configured server.
class h2RoundTripper final : public Client::roundTripper {
 public:
  h2RoundTripper(StreamDialer dialer, std::string server, vmess::TLSConfig tls) {
    auto dial = [dialer = std::move(dialer), server = std::move(server),
                 tls = std::move(tls)](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      return dialTLS(ctx, dialer, server, tls);
    };
    http2::Settings settings;
    settings.idleTimeout = kIdleConnTimeout;
    t_ = std::make_shared<http2::Transport>(std::move(dial), settings);
  }
  asio::awaitable<Result<net::ConnPtr>> open(Context::Ptr ctx, std::string authority, http2::Headers headers,
                                             bool body) override {
    http2::RequestHead r;
    r.method = "CONNECT";
    r.authority = std::move(authority);
    r.path.clear();
    r.headers = std::move(headers);
    auto st = co_await t_->Open(std::move(ctx), std::move(r), body);
    if (!st) co_return st.error();
    co_return net::ConnPtr(*st);
  }
  asio::awaitable<Result<int>> status(const net::ConnPtr& stream) override {
    auto head = co_await std::static_pointer_cast<http2::Stream>(stream)->Response();
    if (!head) co_return head.error();
    co_return head->status;
  }
  httputils::HTTPTransport& transport() override { return *t_; }

 private:
  // By value: the transport may go while a dial runs.
  static asio::awaitable<Result<net::ConnPtr>> dialTLS(Context::Ptr ctx, StreamDialer dialer, std::string server,
                                                       vmess::TLSConfig tls) {
    auto raw = co_await dialer(ctx, server);
    if (!raw) co_return raw.error();
    auto t = co_await vmess::StreamTLSConn(ctx, *raw, tls);
    if (!t) {
      (*raw)->Close();
      co_return t.error();
    }
    co_return *t;
  }
  std::shared_ptr<http2::Transport> t_;
};

// HTTP/3 on one QUIC connection at a time, dialed through the outbound's
// dialer and packet dialer, with the configured congestion controller.
class quicRoundTripper final : public Client::roundTripper {
 public:
  static Result<std::shared_ptr<quicRoundTripper>> New(const ClientOptions& o) {
    auto std = o.TLSConfig.ToStdConfig();
    if (!std) return std.error();
    auto settings = quictls::FromTLSConfig(**std);
    if (!settings) return settings.error();
    auto rt = std::make_shared<quicRoundTripper>();
    rt->o_ = std::make_shared<Dial>();
    Dial& d = *rt->o_;
    d.server = o.Server;
    d.packetDialer = o.PacketDialer;
    d.dialOptions = o.DialOptions;
    d.std = *std;
    d.tls = std::move(*settings);
    d.ech = o.TLSConfig.ECH;
    d.cc = o.QUICCongestionControl;
    d.cwnd = o.QUICCwnd;
    d.profile = o.QUICBBRProfile;
    d.quic.maxIdleTimeout = std::chrono::seconds(74);
    d.quic.initialStreamReceiveWindow = 131072;
    auto dial = [d = rt->o_](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      return dialQuic(std::move(ctx), d);
    };
    rt->t_ = std::make_shared<http3::Transport>(std::move(dial));
    return rt;
  }
  asio::awaitable<Result<net::ConnPtr>> open(Context::Ptr ctx, std::string authority, http2::Headers headers,
                                             bool body) override {
    http3::RequestHead r;
    r.method = "CONNECT";
    r.authority = std::move(authority);
    r.headers = std::move(headers);
    auto st = co_await t_->Open(std::move(ctx), std::move(r), body);
    if (!st) co_return st.error();
    co_return net::ConnPtr(*st);
  }
  asio::awaitable<Result<int>> status(const net::ConnPtr& stream) override {
    auto head = co_await std::static_pointer_cast<http3::Stream>(stream)->Response();
    if (!head) co_return head.error();
    co_return head->status;
  }
  httputils::HTTPTransport& transport() override { return *t_; }

 private:
  struct Dial {
    std::string server;
    tuic::common::PacketDialerPtr packetDialer;
    std::function<std::vector<dialer::Option>()> dialOptions;
    std::shared_ptr<tls::Config> std;
    quic::TLSSettings tls;
    ech::ConfigPtr ech;
    quic::Config quic;
    std::string cc, profile;
    int cwnd = 0;
  };
  static asio::awaitable<Result<quic::ConnectionPtr>> dialQuic(Context::Ptr ctx, std::shared_ptr<Dial> d) {
    quic::TLSSettings settings = d->tls;
    if (d->ech) {
      // The configuration list is fetched as for TLS; the QUIC layer then
      // refuses ECH with its own error.
      tls::Config copy = *d->std;
      if (Error e = co_await ech::ClientHandle(d->ech, ctx, copy)) co_return e;
      auto with = quictls::FromTLSConfig(copy);
      if (!with) co_return with.error();
      settings = std::move(*with);
    }
    if (!d->packetDialer) co_return Error::New("trusttunnel: no packet dialer for quic");
    std::vector<dialer::Option> opts;
    if (d->dialOptions) opts = d->dialOptions();
    tuic::common::DialQuicOption qo;
    qo.Early = true;
    qo.ConnectionIDLength = 0;
    auto r = co_await tuic::common::DialQuic(std::move(ctx), d->server, std::move(opts), d->packetDialer,
                                             std::move(settings), d->quic, qo);
    if (!r) co_return r.error();
    tuic::common::SetCongestionController(*r->conn, d->cc, d->cwnd, d->profile);
    co_return r->conn;
  }
  std::shared_ptr<Dial> o_;
  std::shared_ptr<http3::Transport> t_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(Context::Ptr ctx, ClientOptions options) {
  auto c = std::shared_ptr<Client>(new Client);
  c->auth_ = BasicAuth(options.Username, options.Password);
  c->ctx_ = std::move(ctx);
  c->dialer_ = options.Dialer;
  c->server_ = options.Server;
  auto& protos = options.TLSConfig.NextProtos;
  const std::string want = options.QUIC ? "h3" : "h2";
  if (protos && !protos->empty()) {
    if (std::find(protos->begin(), protos->end(), want) == protos->end()) return Error::New("require alpn " + want);
  } else {
    protos = std::vector<std::string>{want};
  }
  if (options.QUIC) {
    auto rt = quicRoundTripper::New(options);
    if (!rt) return rt.error();
    c->roundTripper_ = *rt;
  } else {
    c->roundTripper_ = std::make_shared<h2RoundTripper>(options.Dialer, options.Server, std::move(options.TLSConfig));
  }
  c->healthCheck_ = options.HealthCheck;
  c->healthInterval_ = options.HealthCheckInterval;
  return c;
}

Client::~Client() { Close(); }

http2::Headers Client::connectHeaders(std::string userAgent) const {
  return {{"User-Agent", std::move(userAgent)}, {"Proxy-Authorization", auth_}};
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
  auto st = co_await roundTripper_->open(ctx, std::string(kHealthCheckMagicAddress),
                                         connectHeaders(HealthCheckUserAgent()), false);
  Error out;
  if (!st) {
    out = st.error();
  } else {
    auto status = co_await roundTripper_->status(*st);
    if (!status) {
      out = status.error();
    } else if (*status != 200) {
      out = Error::Format("unexpected status code: {}", *status);
    }
    (*st)->Close();
  }
  rearm();
  co_return out;
}

asio::awaitable<Error> Client::roundTrip(Context::Ptr ctx, const httpConnPtr& conn, std::string authority,
                                         std::string userAgent) {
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
  auto task = [](std::shared_ptr<Client> self, Context::Ptr hctx, httpConnPtr conn, std::string authority,
                 http2::Headers headers, std::shared_ptr<Ready> ready) -> asio::awaitable<void> {
    auto fail = [&](Error err) {
      conn->fail(err);
      conn->setup(nullptr, err);
    };
    auto st = co_await self->roundTripper_->open(hctx, std::move(authority), std::move(headers), true);
    if (!st) {
      ready->err = st.error();
      ready->latch.Release();
      fail(st.error());
      co_return;
    }
    conn->setWriter(*st);
    ready->latch.Release();
    auto status = co_await self->roundTripper_->status(*st);
    if (!status) {
      (*st)->Close();
      fail(status.error());
      co_return;
    }
    if (*status == 200) {
      self->rearm();
      conn->setup(*st, {});
      co_return;
    }
    (*st)->Close();
    fail(Error::Format("unexpected status code: {}", *status));
  };
  auto headers = connectHeaders(std::move(userAgent));
  asio::co_spawn(ex, task(shared_from_this(), hctx, conn, std::move(authority), std::move(headers), ready),
                 asio::detached);
  if (auto awaited = co_await WaitOrDone(ready->latch, ctx); awaited) co_return ctx->Err();
  co_return ready->err;
}

asio::awaitable<Result<net::ConnPtr>> Client::Dial(Context::Ptr ctx, const std::string& target) {
  auto h = std::make_shared<httpConn>(co_await asio::this_coro::executor);
  if (Error err = co_await roundTrip(ctx, h, target, TCPUserAgent())) {
    h->Close();
    co_return err;
  }
  co_return net::ConnPtr(std::make_shared<tcpConn>(h));
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(Context::Ptr ctx) {
  auto h = std::make_shared<httpConn>(co_await asio::this_coro::executor);
  if (Error err = co_await roundTrip(ctx, h, std::string(kUDPMagicAddress), UDPUserAgent())) {
    h->Close();
    co_return err;
  }
  co_return net::PacketConnPtr(std::make_shared<clientPacketConn>(h));
}

Error Client::Close() {
  closed_.store(true);
  if (roundTripper_) httputils::CloseTransport(roundTripper_->transport());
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
