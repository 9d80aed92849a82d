#include "core/dns/http_transport.h"

#include "core/common/http2/http2.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/dns/dot.h"
#include "core/dns/wait.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <atomic>
#include <unordered_map>

namespace veltrane::dns::http {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

const Error ErrBodyTooLarge = Error::New(fmt::format("response body exceeds {} bytes", kMaxBody));

namespace {

// A connection that failed before this request was sent on it: the request
// may go again on a fresh one.
const Error ErrConnUnusable = Error::New("http: connection no longer usable");

// Closes conn when ctx ends while a request uses it.
class CloseOnDone {
 public:
  CloseOnDone(const Context::Ptr& ctx, const asio::any_io_executor& ex, net::ConnPtr conn)
      : h_(ctx->AfterFunc(ex, [conn] { conn->Close(); })) {}
  ~CloseOnDone() { h_->Stop(); }

 private:
  std::shared_ptr<Context::AfterFuncHandle> h_;
};

struct h1Outcome {
  Result<Response> res = Error();
  bool reusable = false;  // the connection may carry another request
  bool gotBytes = false;  // something of a response arrived
};

asio::awaitable<h1Outcome> h1RoundTrip(net::ConnPtr conn, Context::Ptr ctx, const Request& req) {
  h1Outcome out;
  auto ex = co_await asio::this_coro::executor;
  CloseOnDone guard(ctx, ex, conn);

  std::string head = "GET " + req.target + " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (w.ec) {
    out.res = ctx->Done() ? ctx->Err() : Error(w.ec);
    co_return out;
  }

  bhttp::response_parser<bhttp::vector_body<uint8_t>> p;
  p.eager(true);
  p.header_limit(16 * 1024);
  p.body_limit(kMaxBody);
  std::vector<uint8_t> buf(16 * 1024);
  size_t have = 0;
  for (;;) {
    boost::system::error_code ec;
    if (have > 0) {
      size_t used = p.put(asio::buffer(buf.data(), have), ec);
      std::memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      if (ec == bhttp::error::body_limit) {
        out.res = ErrBodyTooLarge;
        co_return out;
      }
      if (ec && ec != bhttp::error::need_more) {
        out.res = Error::New("malformed HTTP response: " + ec.message());
        co_return out;
      }
      if (p.is_done()) break;
    }
    if (have == buf.size()) {
      out.res = Error::New("malformed HTTP response: header too large");
      co_return out;
    }
    auto r = co_await conn->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (r.ec) {
      if (ctx->Done()) {
        out.res = ctx->Err();
        co_return out;
      }
      if (IsEOFCode(r.ec) && p.is_header_done()) {
        // A body that runs to the end of the stream.
        boost::system::error_code eof;
        p.put_eof(eof);
        if (!eof && p.is_done()) break;
      }
      if (IsEOFCode(r.ec)) {
        out.res = Error(out.gotBytes ? NetErrc::unexpected_eof : NetErrc::eof);
      } else {
        out.res = Error(r.ec);
      }
      co_return out;
    }
    out.gotBytes = true;
    have += r.n;
  }
  auto& msg = p.get();
  out.reusable = msg.keep_alive() && have == 0;
  Response resp;
  resp.status = static_cast<int>(msg.result_int());
  resp.body = std::move(msg.body());
  out.res = std::move(resp);
  co_return out;
}

}  // namespace

// ---- HTTP/2

// One HTTP/2 connection of the shared HTTP/2 layer, carrying every request
// as a stream; it closes itself after idleTimeout without a stream.
class h2ClientConn : public std::enable_shared_from_this<h2ClientConn> {
 public:
  h2ClientConn(net::ConnPtr c, const TransportOptions& o)
      : session_(http2::Session::Client(std::move(c), SessionSettings(o))),
        idleTimeout_(o.idleTimeout),
        timer_(std::make_shared<asio::steady_timer>(session_->GetExecutor())) {}
  h2ClientConn(const h2ClientConn&) = delete;
  h2ClientConn& operator=(const h2ClientConn&) = delete;

  Error Start() {
    runtime::Spawn(Executor(), Housekeeping(shared_from_this()), "h2 housekeeping");
    return {};
  }

  bool Usable() const { return session_->Available(); }
  bool Idle() const { return session_->InFlight() == 0; }
  asio::any_io_executor Executor() const { return session_->GetExecutor(); }

  // Any thread.
  void Close() {
    session_->Close();
    auto t = timer_;
    asio::post(Executor(), [t] { t->cancel(); });
  }

  // Runs on the connection's executor.
  static asio::awaitable<Result<Response>> RoundTrip(std::shared_ptr<h2ClientConn> self, Context::Ptr ctx, Request req) {
    if (!self->Usable()) co_return ErrConnUnusable;
    http2::RequestHead rq;
    rq.method = "GET";
    rq.scheme = req.scheme;
    rq.authority = req.authority;
    rq.path = req.target;
    for (const auto& [k, v] : req.headers) rq.headers.push_back({k, v});
    auto s = co_await self->session_->Open(std::move(rq), false);
    if (!s) co_return self->Usable() ? s.error() : ErrConnUnusable;
    auto out = std::make_shared<Outcome>();
    runtime::Spawn(self->Executor(), Fetch(self, *s, out), "h2 fetch");
    bool done = co_await AwaitEvent(out->done, ctx);
    if (!done) {
      (*s)->Close();  // resets the stream
      co_return ctx->Err();
    }
    co_return std::move(out->res);
  }

 private:
  struct Outcome {
    Result<Response> res = Error();
    std::shared_ptr<runtime::AsyncEvent> done = std::make_shared<runtime::AsyncEvent>();
  };

  static http2::Settings SessionSettings(const TransportOptions& o) {
    http2::Settings s;
    s.pingInterval = o.pingAfter;
    s.pingTimeout = o.pingTimeout;
    return s;
  }

  Error streamErr(const http2::Stream& st, const Error& cause) const {
    if (uint32_t code = st.ResetCode()) {
      return Error::New(fmt::format("http2: stream closed with error code {}", http2::ErrorCodeName(code)));
    }
    if (Error e = session_->Err()) return e;
    return cause;
  }

  static asio::awaitable<void> Fetch(std::shared_ptr<h2ClientConn> self, http2::StreamPtr st,
                                     std::shared_ptr<Outcome> out) {
    auto head = co_await st->Response();
    if (!head) {
      out->res = self->streamErr(*st, head.error());
    } else {
      Response r;
      r.status = head->status;
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        auto rd = co_await st->Read(buf);
        if (r.body.size() + rd.n > kMaxBody) {
          // Stop reading a body no DNS message can be.
          out->res = ErrBodyTooLarge;
          break;
        }
        r.body.insert(r.body.end(), buf.begin(), buf.begin() + static_cast<long>(rd.n));
        if (rd.ec) {
          if (IsEOFCode(rd.ec)) {
            out->res = std::move(r);
          } else {
            out->res = self->streamErr(*st, Error(rd.ec));
          }
          break;
        }
      }
    }
    st->Close();
    out->done->Set();
  }

  // Closes a connection that stays without a stream for idleTimeout.
  static asio::awaitable<void> Housekeeping(std::shared_ptr<h2ClientConn> self) {
    std::optional<Clock::time_point> idleSince;
    while (!self->session_->Err()) {
      self->timer_->expires_after(1s);
      co_await self->timer_->async_wait(use_nothrow);
      if (self->session_->Err()) break;
      auto now = Clock::now();
      if (!self->Idle()) {
        idleSince.reset();
      } else if (!idleSince) {
        idleSince = now;
      } else if (now - *idleSince >= self->idleTimeout_) {
        self->Close();
        break;
      }
    }
  }

  http2::SessionPtr session_;
  std::chrono::seconds idleTimeout_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// ---- the transport

Transport::~Transport() { CloseIdleConnections(); }

void Transport::putIdle(net::ConnPtr conn) {
  std::lock_guard lk(mu_);
  idle_.push_back(idleConn{std::move(conn), Clock::now()});
}

net::ConnPtr Transport::takeIdle() {
  std::vector<net::ConnPtr> expired;
  net::ConnPtr got;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    while (!idle_.empty()) {
      idleConn c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c.since < o_.idleTimeout) {
        got = std::move(c.conn);
        break;
      }
      expired.push_back(std::move(c.conn));
    }
  }
  for (auto& c : expired) c->Close();
  return got;
}

void Transport::CloseIdleConnections() {
  std::vector<idleConn> idle;
  std::shared_ptr<h2ClientConn> h2;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
    if (h2_ && h2_->Idle()) h2 = std::move(h2_);
  }
  for (auto& c : idle) c.conn->Close();
  if (h2) h2->Close();
}

size_t Transport::idleHTTP1() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

bool Transport::hasHTTP2() const {
  std::lock_guard lk(mu_);
  return h2_ && h2_->Usable();
}

std::string Transport::lastProtocol() const {
  std::lock_guard lk(mu_);
  return lastProto_;
}

asio::awaitable<Result<Response>> Transport::RoundTrip(Context::Ptr ctx, Request req) {
  ctx = OrBackground(std::move(ctx));
  for (int attempt = 0;; ++attempt) {
    const bool mayRetry = attempt == 0;
    std::shared_ptr<h2ClientConn> h2;
    {
      std::lock_guard lk(mu_);
      if (h2_ && !h2_->Usable()) h2_.reset();
      h2 = h2_;
    }
    if (h2) {
      auto op = h2ClientConn::RoundTrip(h2, ctx, req);
      auto r = co_await runOn(h2->Executor(), std::move(op));
      if (!r && r.error().Is(ErrConnUnusable) && mayRetry && !ctx->Done()) continue;
      co_return r;
    }
    if (net::ConnPtr idle = takeIdle()) {
      auto op = h1RoundTrip(idle, ctx, req);
      auto out = co_await runOn(idle->GetExecutor(), std::move(op));
      if (out.res && out.reusable) {
        putIdle(idle);
      } else {
        idle->Close();
      }
      // The server may have closed a kept connection before our request.
      if (!out.res && !out.gotBytes && mayRetry && !ctx->Done()) continue;
      co_return std::move(out.res);
    }

    auto [dctx, dcancel] = Context::WithTimeout(ctx, o_.dialTimeout);
    auto raw = co_await o_.dialer->DialContext(dctx, "tcp", o_.address);
    dcancel();
    if (!raw) co_return ctx->Done() ? ctx->Err() : raw.error();
    net::ConnPtr conn = *raw;
    std::string proto = "http/1.1";
    if (o_.tls) {
      auto [hctx, hcancel] = Context::WithTimeout(ctx, o_.tlsHandshakeTimeout);
      auto t = co_await tls::DialContext(hctx, conn, o_.tls);
      hcancel();
      if (!t) {
        conn->Close();
        co_return ctx->Done() ? ctx->Err() : t.error();
      }
      if ((*t)->State().NegotiatedProtocol == "h2") proto = "h2";
      conn = *t;
    }
    {
      std::lock_guard lk(mu_);
      lastProto_ = proto;
    }
    if (proto == "h2") {
      auto c = std::make_shared<h2ClientConn>(conn, o_);
      if (Error e = c->Start()) {
        conn->Close();
        co_return e;
      }
      {
        std::lock_guard lk(mu_);
        if (!h2_ || !h2_->Usable()) h2_ = c;
      }
      co_return co_await h2ClientConn::RoundTrip(c, ctx, std::move(req));
    }
    auto out = co_await h1RoundTrip(conn, ctx, req);
    if (out.res && out.reusable) {
      putIdle(conn);
    } else {
      conn->Close();
    }
    co_return std::move(out.res);
  }
}

}  // namespace veltrane::dns::http
