#include "core/common/httpclient/httpclient.h"

#include "core/common/http2/http2.h"
#include "core/common/http3/http3.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

namespace veltrane::httpclient {

namespace bhttp = boost::beast::http;

std::string Request::URL() const {
  std::string u = scheme + "://" + host + path;
  if (!rawQuery.empty()) u += "?" + rawQuery;
  return u;
}

std::string StatusText(int code) { return httputils::StatusText(code); }

asio::awaitable<void> DrainAndClose(BodyPtr body) {
  std::vector<uint8_t> b(16 * 1024);
  for (;;) {
    auto r = co_await body->Read(b);
    if (r.ec) break;
  }
  body->Close();
}

namespace {

bool HopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                             "host", "content-length"})
    if (textfmt::EqualFold(name, h)) return true;
  return false;
}

asio::awaitable<std::error_code> WriteAll(net::Conn& c, std::string_view s) {
  auto r = co_await c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  co_return r.ec;
}

// ---------------------------------------------------------------- HTTP/1.1

class H1Transport;

// One connection of the pool, with what was read past the last response.
struct PooledConn {
  net::ConnPtr conn;
  asio::any_io_executor ex;
  std::weak_ptr<asio::steady_timer> idleTimer;  // owned by its wait
  bool reused = false;
};

// One request and response on one connection, shared by the round trip,
// the request-body writer and the response body.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::weak_ptr<H1Transport> transport;
  std::shared_ptr<PooledConn> pc;
  Context::Ptr ctx;
  std::shared_ptr<Context::AfterFuncHandle> closeOnDone;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parserPtr = NewParser();
  bhttp::response_parser<bhttp::buffer_body>& parser() { return *parserPtr; }
  static std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> NewParser() {
    auto p = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    p->header_limit(64 * 1024);
    p->body_limit(boost::none);
    return p;
  }
  std::vector<uint8_t> buf = std::vector<uint8_t>(32 * 1024);
  size_t off = 0, have = 0;
  bool gotBytes = false;
  std::atomic<bool> bodyWritten{true};
  std::atomic<bool> finished{false};
  bool keepAlive = false;
  // Fields of the response head; those after them are the trailer.
  size_t headerFields = 0;

  // Ends the exchange: the connection goes back to the pool when the
  // response ended cleanly and the whole request was sent, else it closes.
  void Finish(bool clean);
};

class H1Transport final : public RoundTripper,
                          public httputils::IdleConnectionsCloser,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialFunc dial, Options o) : dial_(std::move(dial)), o_(o) {}
  ~H1Transport() override { CloseIdleConnections(); }

  asio::awaitable<Result<Response>> RoundTrip(Request req) override;
  void CloseIdleConnections() override {
    std::list<std::shared_ptr<PooledConn>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    for (auto& pc : idle) drop(pc);
  }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    CloseIdleConnections();
    return {};
  }

  void putIdle(std::shared_ptr<PooledConn> pc) {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      pc->conn->Close();
      return;
    }
    pc->reused = true;
    auto timer = std::make_shared<asio::steady_timer>(pc->ex, o_.idleTimeout);
    pc->idleTimer = timer;
    std::weak_ptr<H1Transport> weak = shared_from_this();
    std::weak_ptr<PooledConn> wpc = pc;
    timer->async_wait([weak, wpc, timer](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      auto pc = wpc.lock();
      if (!self || !pc) return;
      std::unique_lock lk(self->mu_);
      auto it = std::find(self->idle_.begin(), self->idle_.end(), pc);
      if (it == self->idle_.end()) return;
      self->idle_.erase(it);
      lk.unlock();
      pc->conn->Close();
    });
    idle_.push_back(std::move(pc));
  }

 private:
  // An idle connection of the calling executor: a connection stays on the
  // worker that dialled it.
  std::shared_ptr<PooledConn> takeIdle(const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->ex != ex) continue;
      auto pc = *it;
      idle_.erase(std::next(it).base());
      if (auto t = pc->idleTimer.lock()) t->cancel();  // on ex, which is ours
      pc->idleTimer.reset();
      return pc;
    }
    return nullptr;
  }
  static void drop(const std::shared_ptr<PooledConn>& pc) {
    pc->conn->Close();
    asio::post(pc->ex, [w = pc->idleTimer] {
      if (auto t = w.lock()) t->cancel();
    });
  }

  asio::awaitable<Result<Response>> attempt(const Request& req, std::shared_ptr<PooledConn> pc, bool& retry);

  DialFunc dial_;
  Options o_;
  std::mutex mu_;
  std::list<std::shared_ptr<PooledConn>> idle_;
  bool closed_ = false;
};

void Exchange::Finish(bool clean) {
  if (finished.exchange(true)) return;
  if (closeOnDone) closeOnDone->Stop();
  auto t = transport.lock();
  if (clean && keepAlive && bodyWritten.load() && off == have && t && !ctx->Done()) {
    t->putIdle(pc);
  } else {
    pc->conn->Close();
  }
}

class H1Body final : public Body {
 public:
  explicit H1Body(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~H1Body() override { Close(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto x = x_;
    if (!x || closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (x->parser().is_done()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (b.empty()) co_return net::IoResult{};
    for (;;) {
      auto& body = x->parser().get().body();
      body.data = b.data();
      body.size = b.size();
      body.more = true;
      if (x->have > x->off) {
        boost::system::error_code ec;
        size_t used = x->parser().put(asio::buffer(x->buf.data() + x->off, x->have - x->off), ec);
        x->off += used;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          x->Finish(false);
          co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        }
        const size_t n = b.size() - body.size;
        if (x->parser().is_done()) x->Finish(true);
        if (n > 0) co_return net::IoResult{n, {}};
        if (x->parser().is_done()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
        if (used > 0) continue;
      }
      if (x->off == x->have) x->off = x->have = 0;
      if (x->have == x->buf.size()) {
        std::memmove(x->buf.data(), x->buf.data() + x->off, x->have - x->off);
        x->have -= x->off;
        x->off = 0;
      }
      auto r = co_await x->pc->conn->Read(std::span<uint8_t>(x->buf).subspan(x->have));
      if (r.ec) {
        if (IsEOFCode(r.ec)) {
          boost::system::error_code ec;
          x->parser().put_eof(ec);
          if (!ec && x->parser().is_done()) {
            x->keepAlive = false;
            x->Finish(true);
            co_return net::IoResult{0, make_error_code(NetErrc::eof)};
          }
          x->Finish(false);
          co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        }
        x->Finish(false);
        if (x->ctx->Done()) co_return net::IoResult{0, x->ctx->Err().Code() ? x->ctx->Err().Code()
                                                                            : make_error_code(NetErrc::closed)};
        co_return net::IoResult{0, r.ec};
      }
      x->have += r.n;
    }
  }

  HeaderMap Trailer() const override {
    HeaderMap t;
    if (!x_ || !x_->parser().is_done()) return t;
    size_t i = 0;
    for (const auto& f : x_->parser().get()) {
      if (i++ < x_->headerFields) continue;
      t.Add(std::string(f.name_string()), std::string(f.value()));
    }
    return t;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (x_ && !x_->finished.load()) {
      x_->keepAlive = false;
      x_->Finish(false);
    }
  }

 private:
  std::shared_ptr<Exchange> x_;
  std::atomic<bool> closed_{false};
};

// Sends a streamed request body chunked, then the last chunk.
asio::awaitable<void> WriteChunked(std::shared_ptr<Exchange> x, net::ConnPtr body) {
  std::vector<uint8_t> b(32 * 1024 + 16);
  auto& conn = *x->pc->conn;
  bool ok = false;
  for (;;) {
    // Room in front for the chunk size line.
    auto r = co_await body->Read(std::span<uint8_t>(b).subspan(12, 32 * 1024));
    if (r.n > 0) {
      char line[12];
      int len = std::snprintf(line, sizeof line, "%zx\r\n", r.n);
      std::memcpy(b.data() + 12 - len, line, static_cast<size_t>(len));
      b[12 + r.n] = '\r';
      b[13 + r.n] = '\n';
      auto w = co_await conn.Write(std::span<const uint8_t>(b).subspan(12 - len, len + r.n + 2));
      if (w.ec) break;
    }
    if (r.ec) {
      if (IsEOFCode(r.ec)) ok = !(co_await WriteAll(conn, "0\r\n\r\n"));
      break;
    }
  }
  body->Close();
  if (ok) {
    x->bodyWritten.store(true);
  } else {
    // A request that cannot be completed ends the connection.
    x->keepAlive = false;
    conn.Close();
  }
}

asio::awaitable<Result<Response>> H1Transport::attempt(const Request& req, std::shared_ptr<PooledConn> pc,
                                                       bool& retry) {
  retry = false;
  auto x = std::make_shared<Exchange>();
  x->transport = weak_from_this();
  x->pc = pc;
  x->ctx = req.ctx;
  net::ConnPtr conn = pc->conn;
  if (req.ctx->CanEnd()) x->closeOnDone = req.ctx->AfterFunc(pc->ex, [conn] { conn->Close(); });
  httputils::NotifyConnObtained(req.ctx, conn->LocalAddr(), conn->RemoteAddr());

  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string head = req.method + " " + req.path;
  if (!req.rawQuery.empty()) head += "?" + req.rawQuery;
  head += " HTTP/1.1\r\nHost: ";
  head += req.hostHeader.empty() ? req.host : req.hostHeader;  // two lvalues: no temporary
  head += "\r\n";
  for (const auto& f : req.header.Fields()) {
    if (HopByHop(f.name)) continue;
    head += f.name + ": " + f.value + "\r\n";
  }
  if (req.bodyBytes) {
    head += "Content-Length: " + std::to_string(req.bodyBytes->size()) + "\r\n";
  } else if (req.bodyStream) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method != "GET" && req.method != "HEAD") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  if (req.bodyBytes) head.append(reinterpret_cast<const char*>(req.bodyBytes->data()), req.bodyBytes->size());
  const auto fail = [&](Error e) -> Result<Response> {
    x->Finish(false);
    if (req.ctx->Done()) return req.ctx->Err();
    return e;
  };
  if (auto ec = co_await WriteAll(*conn, head)) {
    retry = pc->reused && !req.bodyStream;
    co_return fail(Error(ec));
  }
  if (req.bodyStream) {
    x->bodyWritten.store(false);
    runtime::Spawn(pc->ex, WriteChunked(x, req.bodyStream), "http1 request body");
  }

  for (;;) {
    boost::system::error_code ec;
    if (x->have > x->off) {
      size_t used = x->parser().put(asio::buffer(x->buf.data() + x->off, x->have - x->off), ec);
      x->off += used;
      if (ec && ec != bhttp::error::need_more) co_return fail(Error::New("malformed HTTP response: " + ec.message()));
      if (x->parser().is_header_done()) {
        const unsigned code = x->parser().get().result_int();
        if (code >= 100 && code < 200 && code != 101) {
          // An interim response: the real one follows.
          x->parserPtr = Exchange::NewParser();
          continue;
        }
        break;
      }
      if (used > 0) continue;
    }
    if (x->off == x->have) x->off = x->have = 0;
    if (x->have == x->buf.size()) co_return fail(Error::New("malformed HTTP response: header too large"));
    auto r = co_await conn->Read(std::span<uint8_t>(x->buf).subspan(x->have));
    if (r.ec) {
      retry = pc->reused && !x->gotBytes && !req.bodyStream;
      co_return fail(Error(IsEOFCode(r.ec) && x->gotBytes ? make_error_code(NetErrc::unexpected_eof) : r.ec));
    }
    x->gotBytes = true;
    x->have += r.n;
  }

  auto& msg = x->parser().get();
  Response resp;
  resp.status = static_cast<int>(msg.result_int());
  const std::string reason(msg.reason());
  if (reason.empty()) {  // no conditional over strings in a coroutine (g++ 12)
    resp.statusText = StatusText(resp.status);
  } else {
    resp.statusText = std::to_string(resp.status) + " " + reason;
  }
  for (const auto& f : msg) {
    resp.header.Add(std::string(f.name_string()), std::string(f.value()));
    x->headerFields++;
  }
  x->keepAlive = msg.keep_alive();
  if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) {
    // No body follows these.
    x->Finish(true);
  }
  resp.body = std::make_shared<H1Body>(x);
  if (x->parser().is_done()) x->Finish(true);
  co_return resp;
}

asio::awaitable<Result<Response>> H1Transport::RoundTrip(Request req) {
  if (!req.ctx) req.ctx = Context::Background();
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0;; i++) {
    std::shared_ptr<PooledConn> pc = i == 0 ? takeIdle(ex) : nullptr;
    if (!pc) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Error::New("http: transport closed");
      }
      auto c = co_await dial_(req.ctx);
      if (!c) co_return req.ctx->Done() ? req.ctx->Err() : c.error();
      pc = std::make_shared<PooledConn>();
      pc->conn = *c;
      pc->ex = ex;
    }
    bool retry = false;
    auto r = co_await attempt(req, pc, retry);
    if (r || !retry || req.ctx->Done()) co_return r;
  }
}

// ------------------------------------------------------------------ HTTP/2

// A response body that is the request's stream (HTTP/2 and HTTP/3).
template <typename StreamPtr>
class StreamBody final : public Body {
 public:
  explicit StreamBody(StreamPtr s) : s_(std::move(s)) {}
  ~StreamBody() override { s_->Close(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
};

// The request body is closed once sent or failed, so its writer learns
// that nothing takes its bytes any more. As the relay copies: a stream that
// takes buffers keeps each pooled buffer read as it is, where a write of a
// buffer of the copy's own was copied into the stream's queue.
template <typename StreamPtr>
asio::awaitable<void> CopyBody(net::ConnPtr from, StreamPtr to) {
  auto r = co_await net::Copy(to, from);
  if (r.ec)
    to->Close();
  else
    to->CloseWrite();
  from->Close();
}

template <typename StreamPtr>
asio::awaitable<void> WriteBytes(std::vector<uint8_t> bytes, StreamPtr to) {
  auto w = co_await to->Write(bytes);
  if (w.ec) to->Close();
  else to->CloseWrite();
}

// One request as a stream of a multiplexing transport (http2::Transport,
// http3::Transport), the body sent by a task of its own.
template <typename Head, typename T>
asio::awaitable<Result<Response>> StreamRoundTrip(T& t, Request req) {
  if (!req.ctx) req.ctx = Context::Background();
  Head head;
  head.method = req.method;
  head.scheme = req.scheme;
  head.authority = req.hostHeader.empty() ? req.host : req.hostHeader;
  head.path = req.path;  // no conditional over strings in a coroutine (g++ 12)
  if (!req.rawQuery.empty()) head.path += "?" + req.rawQuery;
  for (const auto& f : req.header.Fields())
    if (!HopByHop(f.name)) head.headers.push_back({f.name, f.value});
  if (req.bodyBytes) head.headers.push_back({"content-length", std::to_string(req.bodyBytes->size())});
  auto s = co_await t.Open(req.ctx, std::move(head), req.HasBody());
  if (!s) co_return req.ctx->Done() ? req.ctx->Err() : s.error();
  auto ex = co_await asio::this_coro::executor;
  if (req.bodyBytes) runtime::Spawn(ex, WriteBytes(std::move(*req.bodyBytes), *s), "request body");
  else if (req.bodyStream) runtime::Spawn(ex, CopyBody(req.bodyStream, *s), "request body");
  auto h = co_await (*s)->Response();
  if (!h) {
    (*s)->Close();
    co_return req.ctx->Done() ? req.ctx->Err() : h.error();
  }
  Response resp;
  resp.status = h->status;
  resp.statusText = StatusText(h->status);
  for (auto& f : h->headers) resp.header.Add(f.name, f.value);
  resp.body = std::make_shared<StreamBody<std::decay_t<decltype(*s)>>>(*s);
  co_return resp;
}

class H2Transport final : public RoundTripper,
                          public httputils::IdleConnectionsCloser,
                          public httputils::Http2ConnectionsCloser,
                          public httputils::TransportCloser {
 public:
  H2Transport(DialFunc dial, Options o) {
    http2::Settings s;
    s.idleTimeout = o.idleTimeout;
    s.pingInterval = o.pingInterval;
    t_ = std::make_unique<http2::Transport>(std::move(dial), s);
  }
  ~H2Transport() override { t_->Close(); }

  asio::awaitable<Result<Response>> RoundTrip(Request req) override {
    return StreamRoundTrip<http2::RequestHead>(*t_, std::move(req));
  }
  uint32_t RequestBodyWindow() const override { return t_->PeerStreamWindow(); }
  void CloseIdleConnections() override { t_->CloseIdleConnections(); }
  void CloseHttp2Connections() override { t_->CloseHttp2Connections(); }
  Error Close() override { return t_->Close(); }

 private:
  std::unique_ptr<http2::Transport> t_;
};

class H3Transport final : public RoundTripper, public httputils::IdleConnectionsCloser, public httputils::TransportCloser {
 public:
  explicit H3Transport(http3::DialFunc dial) : t_(std::make_unique<http3::Transport>(std::move(dial))) {}
  ~H3Transport() override { t_->Close(); }

  asio::awaitable<Result<Response>> RoundTrip(Request req) override {
    return StreamRoundTrip<http3::RequestHead>(*t_, std::move(req));
  }
  void CloseIdleConnections() override { t_->CloseIdleConnections(); }
  Error Close() override { return t_->Close(); }

 private:
  std::unique_ptr<http3::Transport> t_;
};

}  // namespace

RoundTripperPtr NewHTTP1Transport(DialFunc dial, Options o) {
  return std::make_shared<H1Transport>(std::move(dial), o);
}

RoundTripperPtr NewHTTP2Transport(DialFunc dial, Options o) {
  return std::make_shared<H2Transport>(std::move(dial), o);
}

RoundTripperPtr NewHTTP3Transport(http3::DialFunc dial) { return std::make_shared<H3Transport>(std::move(dial)); }

}  // namespace veltrane::httpclient
