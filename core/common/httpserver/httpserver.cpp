#include "core/common/httpserver/httpserver.h"

#include "core/common/http2/http2.h"
#include "core/common/http3/http3.h"
#include "core/common/httputils/httputils.h"
#include "core/common/net/bufconn.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/textfmt/textfmt.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>

namespace veltrane::httpserver {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with its escapes decoded (a broken escape
// stays as written), and the raw query.
void SplitTarget(std::string_view target, Request& r) {
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // An absolute form (a proxy's request) keeps only its path.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  r.path.clear();
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '%' && i + 2 < path.size() && Hex(path[i + 1]) >= 0 && Hex(path[i + 2]) >= 0) {
      r.path.push_back(char(Hex(path[i + 1]) << 4 | Hex(path[i + 2])));
      i += 2;
    } else {
      r.path.push_back(path[i]);
    }
  }
}

int64_t ContentLength(const HeaderMap& h) {
  const std::string* v = h.Find("Content-Length");
  if (!v || v->empty()) return -1;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::pair<Context::Ptr, Context::CancelFunc> RequestContext(const net::ConnPtr& c) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto local = std::make_shared<net::Address>(c->LocalAddr());
  return {Context::WithValue(ctx, httputils::LocalAddrContextKey, local), cancel};
}

// ---------------------------------------------------------------- HTTP/1.1

// How long a request body the handler did not read may still take, and
// how much of it is read, before the server gives up on it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 64 * 1024;

asio::awaitable<void> Drain(net::ConnPtr body) {
  std::vector<uint8_t> b(16 * 1024);
  size_t n = 0;
  while (n < kDrainBytes) {
    auto r = co_await body->Read(b);
    n += r.n;
    if (r.ec) break;
  }
}

struct H1Conn {
  net::ConnPtr c;
  Options o;
  std::vector<uint8_t> buf;
  size_t off = 0, have = 0;
  bool dead = false;  // read failed or the peer has gone

  std::span<uint8_t> Free() {
    if (off == have) off = have = 0;
    if (have == buf.size() && off > 0) {
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
      off = 0;
    }
    return std::span<uint8_t>(buf).subspan(have);
  }
};

// The request body, read through the request's parser.
class H1Body final : public net::WrapperConn {
 public:
  H1Body(std::shared_ptr<H1Conn> hc, std::shared_ptr<bhttp::request_parser<bhttp::buffer_body>> p,
         std::function<void()> onEnd)
      : net::WrapperConn(hc->c), hc_(std::move(hc)), p_(std::move(p)), onEnd_(std::move(onEnd)) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (p_->is_done()) co_return end();
    if (b.empty()) co_return net::IoResult{};
    auto& hc = *hc_;
    for (;;) {
      auto& body = p_->get().body();
      body.data = b.data();
      body.size = b.size();
      body.more = true;
      if (hc.have > hc.off) {
        boost::system::error_code ec;
        size_t used = p_->put(asio::buffer(hc.buf.data() + hc.off, hc.have - hc.off), ec);
        hc.off += used;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          hc.dead = true;
          co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        }
        const size_t n = b.size() - body.size;
        if (n > 0) {
          if (p_->is_done()) end();
          co_return net::IoResult{n, {}};
        }
        if (p_->is_done()) co_return end();
        if (used > 0) continue;
      }
      auto r = co_await hc.c->Read(hc.Free());
      if (r.ec) {
        hc.dead = true;
        co_return net::IoResult{0, IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec};
      }
      hc.have += r.n;
    }
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    auto r = co_await Read(b.FreeBytes());
    b.Extend(r.n);
    co_return r.ec;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }
  std::error_code Close() override {
    closed_ = true;
    return {};
  }
  bool Done() const { return p_->is_done(); }

 private:
  net::IoResult end() {
    if (onEnd_) std::exchange(onEnd_, nullptr)();
    return net::IoResult{0, make_error_code(NetErrc::eof)};
  }
  std::shared_ptr<H1Conn> hc_;
  std::shared_ptr<bhttp::request_parser<bhttp::buffer_body>> p_;
  std::function<void()> onEnd_;
  std::atomic<bool> closed_{false};  // Close may come from any thread
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(std::shared_ptr<H1Conn> hc, bool head, bool close, bool connect = false)
      : hc_(std::move(hc)), headReq_(head), close_(close), connect_(connect) {}

  HeaderMap& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool HeadWritten() const override { return headSent_; }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (headSent_ && tunnel_) {
      // Tunnel bytes go as they are, without a copy.
      if (b.empty()) co_return net::IoResult{};
      auto r = co_await hc_->c->Write(b);
      if (r.ec) hc_->dead = true;
      co_return r;
    }
    std::string out;
    if (!headSent_) out = head(false);
    if (b.empty() && out.empty()) co_return net::IoResult{};
    if (!noBody_ && !b.empty()) {
      if (chunked_) out += fmt::format("{:x}\r\n", b.size());
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      if (chunked_) out += "\r\n";
    }
    auto r = co_await hc_->c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (r.ec) {
      hc_->dead = true;
      co_return net::IoResult{0, r.ec};
    }
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<std::error_code> Flush() override {
    if (headSent_) co_return std::error_code{};
    const std::span<const uint8_t> none;
    auto r = co_await Write(none);
    co_return r.ec;
  }
  // Ends the response; whether the connection may carry another request.
  asio::awaitable<bool> Finish() {
    std::string out;
    if (!headSent_) out = head(true);
    if (chunked_) out += "0\r\n\r\n";
    if (!out.empty()) {
      auto r = co_await hc_->c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (r.ec) co_return false;
    }
    co_return !close_;
  }
  void SetClose() { close_ = true; }

 private:
  std::string head(bool final) {
    headSent_ = true;
    if (status_ == 0) status_ = 200;
    noBody_ = headReq_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    std::string out = "HTTP/1.1 " + httputils::StatusText(status_) + "\r\n";
    if (connect_ && status_ >= 200 && status_ < 300) {
      // An accepted CONNECT's body is the tunnel: no framing at all.
      tunnel_ = true;
      for (const auto& f : h_.Fields()) {
        if (textfmt::EqualFold(f.name, "Transfer-Encoding") || textfmt::EqualFold(f.name, "Content-Length") ||
            textfmt::EqualFold(f.name, "Connection"))
          continue;
        out += f.name + ": " + f.value + "\r\n";
      }
      out += "\r\n";
      return out;
    }
    const bool hasLength = h_.Has("Content-Length");
    for (const auto& f : h_.Fields()) {
      if (textfmt::EqualFold(f.name, "Transfer-Encoding") || textfmt::EqualFold(f.name, "Connection")) continue;
      out += f.name + ": " + f.value + "\r\n";
    }
    if (!noBody_ && !hasLength) {
      if (final) {
        out += "Content-Length: 0\r\n";
      } else {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  std::shared_ptr<H1Conn> hc_;
  HeaderMap h_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, noBody_ = false, tunnel_ = false;
  bool headReq_, close_, connect_;
};

// Watches the connection while a handler runs after its request body
// ended: the peer's close ends the request's context. Bytes that arrive (a
// pipelined request) are kept for the next request and the watch goes on,
// so a peer that sends more and then leaves still ends a long response; a
// full buffer ends the watch.
//
// The watch task's cancellation state lives in stop's memory, so the
// Watch outlives the whole task: done is set by the task's completion
// handler, which holds it, and the server waits for done before it goes
// on. Once the handler has returned no watch starts (a body drained then
// must not start a second reader beside the next request's).
struct Watch {
  asio::cancellation_signal stop;
  runtime::AsyncEvent done;
  bool started = false;
  bool stopping = false;  // set before stop is emitted: a read that completed meanwhile is the last
};

asio::awaitable<void> WatchPeer(std::shared_ptr<H1Conn> hc, Context::CancelFunc cancel, std::shared_ptr<Watch> w) {
  while (!w->stopping) {
    auto room = hc->Free();
    if (room.empty()) break;
    auto r = co_await hc->c->Read(room);
    if (r.n > 0) hc->have += r.n;
    if (r.ec) {
      if (r.ec != std::errc::operation_canceled && !w->stopping) {
        hc->dead = true;
        cancel();
      }
      break;
    }
  }
}

void StartWatch(const std::shared_ptr<H1Conn>& hc, const Context::CancelFunc& cancel, const std::shared_ptr<Watch>& w) {
  if (w->started || w->stopping || hc->dead) return;
  w->started = true;
  asio::co_spawn(hc->c->GetExecutor(), WatchPeer(hc, cancel, w),
                 asio::bind_cancellation_slot(w->stop.slot(), [w](std::exception_ptr) { w->done.Set(); }));
}

// A CONNECT's tunnel (RFC 9110 9.3.6): after the head the connection's
// bytes are the request body, read from what the head left over first.
class H1Tunnel final : public net::WrapperConn {
 public:
  explicit H1Tunnel(std::shared_ptr<H1Conn> hc) : net::WrapperConn(hc->c), hc_(std::move(hc)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    auto& hc = *hc_;
    if (hc.have > hc.off) {
      const size_t n = std::min(b.size(), hc.have - hc.off);
      std::memcpy(b.data(), hc.buf.data() + hc.off, n);
      hc.off += n;
      co_return net::IoResult{n, {}};
    }
    auto r = co_await hc.c->Read(b);
    if (r.ec) hc.dead = true;
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    auto r = co_await Read(b.FreeBytes());
    b.Extend(r.n);
    co_return r.ec;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }
  std::error_code Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<H1Conn> hc_;
  std::atomic<bool> closed_{false};
};

asio::awaitable<void> ServeH1(std::shared_ptr<H1Conn> hc, Handler handler) {
  for (bool first = true;; first = false) {
    auto p = std::make_shared<bhttp::request_parser<bhttp::buffer_body>>();
    p->header_limit(static_cast<std::uint32_t>(hc->o.maxHeaderBytes));
    p->body_limit(boost::none);
    hc->c->SetReadDeadline(first && hc->o.firstRequestBy != net::kNoDeadline ? hc->o.firstRequestBy
                                                                             : net::Clock::now() + hc->o.idleTimeout);
    for (;;) {
      if (hc->have > hc->off) {
        boost::system::error_code ec;
        size_t used = p->put(asio::buffer(hc->buf.data() + hc->off, hc->have - hc->off), ec);
        hc->off += used;
        if (ec && ec != bhttp::error::need_more) {
          static constexpr std::string_view kBad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          co_await hc->c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBad.data()), kBad.size()));
          co_return;
        }
        if (p->is_header_done()) break;
        if (used > 0) continue;
      }
      auto free = hc->Free();
      if (free.empty()) co_return;
      auto r = co_await hc->c->Read(free);
      if (r.ec) co_return;
      hc->have += r.n;
    }
    hc->c->SetReadDeadline(net::kNoDeadline);

    auto& msg = p->get();
    Request req;
    req.method = std::string(msg.method_string());
    SplitTarget(msg.target(), req);
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.contentLength = ContentLength(req.header);
    req.remoteAddr = hc->c->RemoteAddr().String();
    auto [ctx, cancel] = RequestContext(hc->c);
    req.ctx = ctx;
    if (req.method == "CONNECT") {
      // The target is the authority; a 2xx answer turns the connection
      // into the tunnel, so it carries no further request either way.
      if (!msg.target().empty()) req.host = std::string(msg.target());
      req.path.clear();
      req.body = std::make_shared<H1Tunnel>(hc);
      H1Writer w(hc, false, true, true);
      co_await handler(w, req);
      cancel();
      co_await w.Finish();
      co_return;
    }
    auto watch = std::make_shared<Watch>();
    std::weak_ptr<H1Conn> weakConn = hc;
    auto body = std::make_shared<H1Body>(hc, p, [weakConn, cancel = cancel, watch] {
      if (auto c = weakConn.lock()) StartWatch(c, cancel, watch);
    });
    req.body = body;
    H1Writer w(hc, req.method == "HEAD", !msg.keep_alive());
    if (p->is_done()) StartWatch(hc, cancel, watch);

    co_await handler(w, req);

    watch->stopping = true;
    if (watch->started) {
      watch->stop.emit(asio::cancellation_type::terminal);
      co_await watch->done.Wait();
    }
    cancel();
    // The response ends first. A short body the handler left unread is
    // then read to its end (for a second at most), so the connection may go
    // on; a longer one, or one that does not come, ends it.
    const bool again = co_await w.Finish();
    if (again && !body->Done() && !hc->dead) {
      hc->c->SetReadDeadline(net::Clock::now() + kDrainTime);
      net::ConnPtr rest = body;
      co_await Drain(rest);
      hc->c->SetReadDeadline(net::kNoDeadline);
    }
    if (!again || hc->dead || !body->Done()) co_return;
  }
}

// ------------------------------------------------------------------ HTTP/2

// A response on a stream of a multiplexing session (HTTP/2, HTTP/3): the
// head goes with the first write or flush.
template <typename StreamPtr>
class StreamWriter final : public ResponseWriter {
 public:
  explicit StreamWriter(StreamPtr s) : s_(std::move(s)) {}
  HeaderMap& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool HeadWritten() const override { return sent_; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    send();
    if (b.empty()) co_return net::IoResult{};
    co_return co_await s_->Write(b);
  }
  asio::awaitable<std::error_code> Flush() override {
    send();
    co_return std::error_code{};
  }
  void send() {
    if (sent_) return;
    sent_ = true;
    http2::Headers hs;
    for (const auto& f : h_.Fields()) hs.push_back({f.name, f.value});
    s_->Respond(status_ ? status_ : 200, std::move(hs));
  }

 private:
  StreamPtr s_;
  HeaderMap h_;
  int status_ = 0;
  bool sent_ = false;
};

// The end of a stream's request for its context: the stream reset by the
// peer or its connection ended. The HTTP/2 and HTTP/3 layers report both
// as state, so a long request looks every second.
template <typename StreamPtr, typename Ended>
asio::awaitable<void> WatchStream(StreamPtr s, Context::Ptr ctx, Context::CancelFunc cancel, Ended ended) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!ctx->Done()) {
    t.expires_after(1s);
    co_await t.async_wait(use_nothrow);
    if (ended(*s)) {
      cancel();
      break;
    }
  }
}

// One request of a stream: the request record, the watch, the handler,
// and the head sent if the handler sent none.
template <typename StreamPtr, typename Ended>
asio::awaitable<void> ServeStream(StreamPtr s, std::shared_ptr<Handler> handler, std::string proto, net::ConnPtr conn,
                                  Ended ended) {
  const auto& head = s->Request();
  Request req;
  req.method = head.method;
  SplitTarget(head.path, req);
  req.host = head.authority;
  req.proto = std::move(proto);
  for (const auto& h : head.headers) req.header.Add(h.name, h.value);
  if (req.host.empty()) req.host = req.header.Get("Host");
  req.contentLength = ContentLength(req.header);
  req.remoteAddr = conn->RemoteAddr().String();
  auto [ctx, cancel] = RequestContext(conn);
  req.ctx = ctx;
  req.body = s;
  runtime::Spawn(s->GetExecutor(), WatchStream(s, ctx, cancel, ended), "stream request watch");
  StreamWriter<StreamPtr> w(s);
  co_await (*handler)(w, req);
  cancel();
  w.send();
  s->CloseWrite();  // the response is complete
  // A short body still on its way is read, so the stream ends on both
  // sides instead of by a reset after the response, which some clients
  // (curl) take for a failure. The wait is bounded: then the stream closes.
  auto ex = s->GetExecutor();
  auto limit = std::make_shared<asio::steady_timer>(ex, kDrainTime);
  limit->async_wait([s, limit](boost::system::error_code ec) {
    if (!ec) s->Close();
  });
  net::ConnPtr rest = s;
  co_await Drain(rest);
  asio::post(ex, [limit] { limit->cancel(); });
}

asio::awaitable<void> ServeH2Stream(http2::StreamPtr s, std::shared_ptr<Handler> handler) {
  net::ConnPtr conn = s->GetSession()->Conn();
  auto ended = [](http2::Stream& st) { return st.ResetCode() != 0 || bool(st.GetSession()->Err()); };
  std::string proto = "HTTP/2.0";
  co_await ServeStream(s, std::move(handler), std::move(proto), std::move(conn), ended);
}

// The addresses of an HTTP/3 request, as a connection's.
class h3Addrs final : public net::Conn {
 public:
  explicit h3Addrs(http3::StreamPtr s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() const override { return s_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, make_error_code(NetErrc::not_supported)}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return s_->LocalAddr(); }
  net::Address RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  http3::StreamPtr s_;
};

asio::awaitable<void> ServeH3Stream(http3::StreamPtr s, std::shared_ptr<Handler> handler) {
  net::ConnPtr addrs = std::make_shared<h3Addrs>(s);
  auto ended = [](http3::Stream& st) { return st.ResetCode().has_value() || bool(st.GetConn()->Err()); };
  std::string proto = "HTTP/3.0";
  co_await ServeStream(s, std::move(handler), std::move(proto), std::move(addrs), ended);
}

}  // namespace

asio::awaitable<void> ServeConn(net::ConnPtr c, Handler handler, Options o) {
  auto hc = std::make_shared<H1Conn>();
  hc->c = c;
  hc->o = o;
  hc->buf.resize(std::max<size_t>(o.maxHeaderBytes, 16 * 1024) + 16 * 1024);
  c->SetReadDeadline(o.firstRequestBy != net::kNoDeadline ? o.firstRequestBy : net::Clock::now() + o.idleTimeout);
  // The first bytes tell HTTP/2's preface from an HTTP/1.1 request.
  while (hc->have < kPreface.size()) {
    const size_t n = hc->have;
    if (std::string_view(reinterpret_cast<const char*>(hc->buf.data()), n) != kPreface.substr(0, n)) break;
    auto r = co_await c->Read(std::span<uint8_t>(hc->buf).subspan(hc->have));
    if (r.ec) {
      c->Close();
      co_return;
    }
    hc->have += r.n;
  }
  c->SetReadDeadline(net::kNoDeadline);
  const bool h2 = hc->have >= kPreface.size() &&
                  std::string_view(reinterpret_cast<const char*>(hc->buf.data()), kPreface.size()) == kPreface;
  if (!h2) {
    co_await ServeH1(hc, std::move(handler));
    c->Close();
    co_return;
  }
  auto data = buf::Buffer::NewSize(hc->have);
  data.Write(std::span<const uint8_t>(hc->buf.data(), hc->have));
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto session = http2::Session::Server(net::NewCachedConn(c, std::move(data)), http2::Settings{},
                                        [shared](http2::StreamPtr s) { return ServeH2Stream(std::move(s), shared); });
  co_await session->Wait();
  session->Close();
}

std::shared_ptr<http3::Server> NewHTTP3Server(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return std::make_shared<http3::Server>([shared](http3::StreamPtr s) { return ServeH3Stream(std::move(s), shared); });
}

asio::awaitable<void> WriteError(ResponseWriter& w, int status, std::string_view msg) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(msg);
  body.push_back('\n');
  co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace veltrane::httpserver
