#include "core/dns/http_transport.h"

#include "core/common/net/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/dns/dot.h"
#include "core/dns/wait.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <nghttp2/nghttp2.h>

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

class h2ClientConn : public std::enable_shared_from_this<h2ClientConn> {
 public:
  h2ClientConn(net::ConnPtr c, const TransportOptions& o)
      : conn_(std::move(c)), ex_(conn_->GetExecutor()), idleTimeout_(o.idleTimeout), pingAfter_(o.pingAfter),
        pingTimeout_(o.pingTimeout), timer_(std::make_shared<asio::steady_timer>(ex_)) {}
  ~h2ClientConn() {
    if (s_) nghttp2_session_del(s_);
  }
  h2ClientConn(const h2ClientConn&) = delete;
  h2ClientConn& operator=(const h2ClientConn&) = delete;

  // Runs on the connection's executor.
  Error Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &h2ClientConn::OnFrameRecv);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &h2ClientConn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &h2ClientConn::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &h2ClientConn::OnStreamClose);
    int rv = nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    lastRecv_ = Clock::now();
    idleSince_ = lastRecv_;
    auto self = shared_from_this();
    runtime::Spawn(ex_, Flush(self), "h2 flush");
    runtime::Spawn(ex_, ReadLoop(self), "h2 read");
    runtime::Spawn(ex_, Housekeeping(self), "h2 housekeeping");
    return {};
  }

  bool Usable() const { return !dead_.load() && !goaway_.load(); }
  bool Idle() const { return active_.load() == 0; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Any thread.
  void Close() {
    dead_.store(true);
    conn_->Close();
    auto t = timer_;
    asio::post(ex_, [t] { t->cancel(); });
  }

  // Runs on the connection's executor.
  static asio::awaitable<Result<Response>> RoundTrip(std::shared_ptr<h2ClientConn> self, Context::Ptr ctx, Request req) {
    if (!self->Usable()) co_return ErrConnUnusable;
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    const std::string method = ":method", get = "GET", scheme = ":scheme", authority = ":authority", path = ":path";
    add(method, get);
    add(scheme, req.scheme);
    add(authority, req.authority);
    add(path, req.target);
    for (const auto& [k, v] : req.headers) add(k, v);
    auto st = std::make_shared<Stream>();
    int32_t id = nghttp2_submit_request(self->s_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) co_return Error::New(std::string("http2: ") + nghttp2_strerror(id));
    self->streams_[id] = st;
    self->active_.fetch_add(1);
    co_await Flush(self);
    bool done = co_await AwaitEvent(st->done, ctx);
    if (!done) {
      if (!self->dead_.load()) {
        nghttp2_submit_rst_stream(self->s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        runtime::Spawn(self->ex_, Flush(self), "h2 flush");
      }
      co_return ctx->Err();
    }
    if (st->tooBig) co_return ErrBodyTooLarge;
    if (st->err) co_return st->err;
    Response r;
    r.status = st->status;
    r.body = std::move(st->body);
    co_return r;
  }

 private:
  struct Stream {
    int status = 0;
    std::vector<uint8_t> body;
    bool tooBig = false;
    bool ended = false;  // the response arrived whole
    Error err;
    std::shared_ptr<runtime::AsyncEvent> done = std::make_shared<runtime::AsyncEvent>();
  };

  static h2ClientConn* Self(void* p) { return static_cast<h2ClientConn*>(p); }

  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    h2ClientConn* c = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) c->goaway_.store(true);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto st = c->Find(frame->hd.stream_id)) st->ended = true;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n != ":status") return 0;
    if (auto st = Self(user)->Find(frame->hd.stream_id)) {
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      int code = 0;
      for (char ch : v) {
        if (ch < '0' || ch > '9') break;
        code = code * 10 + (ch - '0');
      }
      st->status = code;
    }
    return 0;
  }

  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto st = Self(user)->Find(id);
    if (!st || st->tooBig) return 0;
    if (st->body.size() + len > kMaxBody) {
      // Stop reading a body no DNS message can be.
      st->tooBig = true;
      st->body.clear();
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->body.insert(st->body.end(), data, data + len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    h2ClientConn* c = Self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    c->streams_.erase(it);
    if (!st->ended && !st->tooBig) {
      st->err = Error::New(fmt::format("http2: stream closed with error code {}", nghttp2_http2_strerror(error_code)));
    }
    if (c->active_.fetch_sub(1) == 1) c->idleSince_ = Clock::now();
    st->done->Set();
    return 0;
  }

  void FailAll(const Error& err) {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      if (!st->ended) st->err = err;
      st->done->Set();
    }
    active_.store(0);
  }

  static asio::awaitable<void> Flush(std::shared_ptr<h2ClientConn> self) {
    if (self->writing_) co_return;  // the running flush sends ours too
    self->writing_ = true;
    for (;;) {
      std::vector<uint8_t> out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->s_, &data);
        if (n < 0) {
          self->Close();
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || self->dead_.load()) break;
      auto w = co_await self->conn_->Write(out);
      if (w.ec) {
        self->Close();
        break;
      }
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<h2ClientConn> self) {
    std::vector<uint8_t> buf(16 * 1024);
    Error why = Error::New("http2: connection closed");
    for (;;) {
      auto r = co_await self->conn_->Read(buf);
      if (r.ec) {
        if (!IsEOFCode(r.ec)) why = Error::Wrap("http2: connection failed", Error(r.ec));
        break;
      }
      self->lastRecv_ = Clock::now();
      ssize_t rv = nghttp2_session_mem_recv(self->s_, buf.data(), r.n);
      if (rv < 0) {
        why = Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      co_await Flush(self);
      if (self->dead_.load() ||
          (!nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_))) {
        break;
      }
    }
    self->Close();
    self->FailAll(why);
  }

  // Pings a quiet connection, and closes one that stays silent or idle.
  static asio::awaitable<void> Housekeeping(std::shared_ptr<h2ClientConn> self) {
    std::optional<Clock::time_point> pingSent;
    while (!self->dead_.load()) {
      self->timer_->expires_after(1s);
      co_await self->timer_->async_wait(use_nothrow);
      if (self->dead_.load()) break;
      auto now = Clock::now();
      if (self->active_.load() == 0 && now - self->idleSince_ >= self->idleTimeout_) {
        self->Close();
        break;
      }
      if (pingSent) {
        if (self->lastRecv_ > *pingSent) {
          pingSent.reset();
        } else if (now - *pingSent >= self->pingTimeout_) {
          self->Close();
          break;
        }
      } else if (now - self->lastRecv_ >= self->pingAfter_) {
        nghttp2_submit_ping(self->s_, NGHTTP2_FLAG_NONE, nullptr);
        pingSent = now;
        co_await Flush(self);
      }
    }
  }

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  std::chrono::seconds idleTimeout_, pingAfter_, pingTimeout_;
  std::shared_ptr<asio::steady_timer> timer_;
  nghttp2_session* s_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::atomic<int> active_{0};
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
  bool writing_ = false;
  Clock::time_point lastRecv_{};
  Clock::time_point idleSince_{};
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
