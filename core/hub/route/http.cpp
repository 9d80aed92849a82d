#include "core/hub/route/http.h"

#include "core/common/convert/url.h"
#include "core/common/net/bufconn.h"
#include "core/hub/route/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace veltrane::hub::route {

namespace http = listener::http;

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  return convert::ParseQuery(RawQuery).values.Get(name);
}

asio::awaitable<Result<std::string>> Request::ReadBody(size_t limit, bool* more) const {
  if (Body == nullptr) {
    if (more) *more = false;
    co_return std::string();
  }
  bool over = false;
  auto r = co_await Body->Read(limit, &over);
  if (more) *more = over;
  co_return r;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 307: return "Temporary Redirect";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return http::StatusText(code);
  }
}

namespace {

// Chunked bodies and the drain after a response read their framing lines
// within this budget.
constexpr size_t kMaxLineBytes = 4096;
// An unread body up to this size is skipped to keep the connection; a
// longer one ends it.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

asio::awaitable<Error> WriteAll(net::Conn& c, std::string_view s) {
  auto r = co_await c.Write(Bytes(s));
  co_return r.ec ? Error(r.ec) : Error();
}

// One line of chunked framing, without its CR LF.
asio::awaitable<Result<std::string>> ReadLine(net::BufferedConn& c) {
  for (;;) {
    const size_t have = c.Buffered();
    if (have > 0) {
      auto p = co_await c.Peek(static_cast<int64_t>(have));
      auto it = std::find(p.bytes.begin(), p.bytes.end(), uint8_t('\n'));
      if (it != p.bytes.end()) {
        const size_t n = static_cast<size_t>(it - p.bytes.begin()) + 1;
        if (n > kMaxLineBytes) co_return http::ErrMalformed;
        std::string line(reinterpret_cast<const char*>(p.bytes.data()), n - 1);
        co_await c.Discard(static_cast<int64_t>(n));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (have >= kMaxLineBytes) co_return http::ErrMalformed;
    }
    auto p = co_await c.Peek(static_cast<int64_t>(have + 1));
    if (p.ec && p.bytes.size() <= have) {
      co_return Error(p.ec == make_error_code(NetErrc::eof) ? make_error_code(NetErrc::unexpected_eof) : p.ec);
    }
  }
}

// The body of one HTTP/1 request: read on demand, in its own framing.
class H1Body final : public BodySource {
 public:
  H1Body(net::BufferedConn& c, const net::ConnPtr& raw, std::chrono::milliseconds idle, http::Framing f,
         bool expectContinue)
      : c_(c), raw_(raw), idle_(idle), kind_(f.kind), left_(f.length), expect_(expectContinue) {
    if (kind_ == http::Framing::Kind::kUntilClose) kind_ = http::Framing::Kind::kNone;
    done_ = kind_ == http::Framing::Kind::kNone || (kind_ == http::Framing::Kind::kLength && left_ == 0);
  }

  // Called before anything is read: a client waiting for "100 Continue".
  std::function<asio::awaitable<Error>()> onContinue;

  bool Done() const { return done_; }
  bool Broken() const { return broken_; }
  bool Touched() const { return touched_; }

  // Each wait for body bytes has the idle time; none is left for the
  // handler (a WebSocket that takes the connection over).
  asio::awaitable<Result<std::string>> Read(size_t limit, bool* more) override {
    struct Clear {
      net::Conn& c;
      ~Clear() { c.SetReadDeadline(net::kNoDeadline); }
    } clear{*raw_};
    co_return co_await read(limit, more);
  }

  // Skips what is left of the body when it is short; false when the
  // connection cannot serve another request.
  asio::awaitable<bool> Drain() {
    if (broken_) co_return false;
    if (done_) co_return true;
    if (expect_ && !touched_) co_return false;  // the client never sent it
    bool more = false;
    auto r = co_await Read(kMaxDrainBytes, &more);
    co_return r.ok() && !more && done_;
  }

 private:
  asio::awaitable<Result<std::string>> read(size_t limit, bool* more) {
    std::string out;
    *more = false;
    if (done_) co_return out;
    if (!touched_) {
      touched_ = true;
      if (expect_ && onContinue) {
        if (auto err = co_await onContinue()) co_return fail(err);
      }
    }
    while (!done_) {
      if (kind_ == http::Framing::Kind::kChunked && left_ == 0) {
        if (auto err = co_await nextChunk()) co_return fail(err);
        continue;
      }
      if (out.size() >= limit) {
        *more = true;
        co_return out;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, std::min<size_t>(limit - out.size(), 16384)));
      const size_t at = out.size();
      out.resize(at + want);
      arm();
      auto r = co_await c_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, want));
      out.resize(at + r.n);
      if (r.ec) {
        co_return fail(Error(r.ec == make_error_code(NetErrc::eof) ? make_error_code(NetErrc::unexpected_eof) : r.ec));
      }
      left_ -= r.n;
      if (left_ == 0) {
        if (kind_ == http::Framing::Kind::kLength) {
          done_ = true;
        } else if (auto err = co_await chunkEnd()) {
          co_return fail(err);
        }
      }
    }
    co_return out;
  }

  Error fail(Error err) {
    broken_ = true;
    done_ = true;
    return err;
  }

  void arm() { raw_->SetReadDeadline(net::Clock::now() + idle_); }

  asio::awaitable<Error> nextChunk() {
    arm();
    auto line = co_await ReadLine(c_);
    if (!line) co_return line.error();
    std::string_view sz = *line;
    if (auto semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
    while (!sz.empty() && (sz.back() == ' ' || sz.back() == '\t')) sz.remove_suffix(1);
    uint64_t n = 0;
    auto res = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
    if (sz.empty() || res.ec != std::errc() || res.ptr != sz.data() + sz.size()) co_return http::ErrMalformed;
    if (n > 0) {
      left_ = n;
      co_return Error();
    }
    // The last chunk, then trailers up to the empty line.
    for (;;) {
      arm();
      auto t = co_await ReadLine(c_);
      if (!t) co_return t.error();
      if (t->empty()) break;
    }
    done_ = true;
    co_return Error();
  }

  asio::awaitable<Error> chunkEnd() {
    arm();
    auto line = co_await ReadLine(c_);
    if (!line) co_return line.error();
    if (!line->empty()) co_return http::ErrMalformed;
    co_return Error();
  }

  net::BufferedConn& c_;
  net::ConnPtr raw_;
  std::chrono::milliseconds idle_;
  http::Framing::Kind kind_;
  uint64_t left_;
  bool expect_;
  bool done_ = false;
  bool broken_ = false;
  bool touched_ = false;
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(std::shared_ptr<net::BufferedConn> c, bool http10, bool keepAlive, const std::function<void()>& onHijack)
      : c_(std::move(c)), http10_(http10), keepAlive_(keepAlive), onHijack_(onHijack) {}

  bool KeepAlive() const { return keepAlive_ && !streamed_ && !failed_; }
  bool Hijacked() const { return hijacked_; }
  bool Failed() const { return failed_; }
  void SetClose() { keepAlive_ = false; }

  asio::awaitable<Error> Continue() {
    if (started_) co_return Error();
    co_return co_await WriteAll(*c_, "HTTP/1.1 100 Continue\r\n\r\n");
  }

  asio::awaitable<Error> Send(int status, std::string_view body) override {
    if (started_ || hijacked_) co_return Error::New("http: response already written");
    started_ = true;
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string out = head(status);
    if (!bodyless) out += fmt::format("Content-Length: {}\r\n", body.size());
    if (!keepAlive_) out += "Connection: close\r\n";
    out += "\r\n";
    if (!bodyless) out.append(body);
    auto err = co_await WriteAll(*c_, out);
    if (err) failed_ = true;
    co_return err;
  }

  asio::awaitable<Error> Stream(std::string_view record) override {
    if (hijacked_ || failed_) co_return Error::New("http: connection gone");
    if (started_ && !streamed_) co_return Error::New("http: response already written");
    std::string out;
    if (!started_) {
      started_ = true;
      streamed_ = true;
      out = head(200);
      // Without chunked framing an HTTP/1.0 client reads to the end.
      out += http10_ ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
    }
    if (http10_) {
      out.append(record);
    } else {
      out += fmt::format("{:x}\r\n", record.size());
      out.append(record);
      out += "\r\n";
    }
    auto err = co_await WriteAll(*c_, out);
    if (err) failed_ = true;
    co_return err;
  }

  // Ends a streamed body (its last chunk), so the client sees a clean end.
  asio::awaitable<void> Finish() {
    if (streamed_ && !http10_ && !failed_) co_await WriteAll(*c_, "0\r\n\r\n");
  }

  Result<net::ConnPtr> Hijack() override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    if (started_) return Error::New("http: response already written");
    hijacked_ = true;
    if (onHijack_) onHijack_();
    return net::ConnPtr(c_);
  }

 private:
  std::string head(int status) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [k, v] : headers_.Fields()) {
      if (http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Transfer-Encoding")) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    return out;
  }

  std::shared_ptr<net::BufferedConn> c_;
  bool http10_;
  bool keepAlive_;
  bool streamed_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  const std::function<void()>& onHijack_;
};

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& item : http::SplitList(v)) {
      if (http::EqualFold(item, token)) return true;
    }
  }
  return false;
}

asio::awaitable<void> WriteBadRequest(net::Conn& c, int status, std::string_view text) {
  std::string body(text);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  co_await WriteAll(c, out);
}

// Splits the request target into path and query; the origin form and the
// absolute form are served.
bool SplitTarget(const http::Request& r, Request& out) {
  const std::string& target = r.Url.Path;
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  out.RawPath = target.substr(0, q);
  out.RawQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
  if (auto hash = out.RawQuery.find('#'); hash != std::string::npos) out.RawQuery.resize(hash);
  return true;
}

}  // namespace

asio::awaitable<void> ServeHTTP1(net::ConnPtr conn, std::shared_ptr<const Router> router,
                                 std::function<void()> onHijack, ConnTimeouts timeouts) {
  auto c = net::NewBufferedConn(conn);
  for (bool first = true;; first = false) {
    if (!first && c->Buffered() == 0) {
      // Kept alive: the next request has the idle time to begin.
      conn->SetReadDeadline(net::Clock::now() + timeouts.idle);
      auto p = co_await c->Peek(1);
      if (p.ec && p.bytes.empty()) break;
    }
    conn->SetReadDeadline(net::Clock::now() + timeouts.head);
    auto parsed = co_await http::ReadRequest(*c);
    conn->SetReadDeadline(net::kNoDeadline);
    if (!parsed) {
      if (parsed.error().Is(http::ErrHeadTooLong)) {
        co_await WriteBadRequest(*c, 431, "431 Request Header Fields Too Large");
      } else if (parsed.error().Is(http::ErrMalformed)) {
        co_await WriteBadRequest(*c, 400, "400 Bad Request");
      }
      break;
    }
    Request req;
    req.Method = parsed->Method;
    req.ProtoMajor = parsed->ProtoMajor;
    req.ProtoMinor = parsed->ProtoMinor;
    req.Host = parsed->Host;
    req.Remote = conn->RemoteAddr();
    req.Local = conn->LocalAddr();
    req.Server = router.get();
    const bool http10 = parsed->ProtoMinor == 0;
    if (!SplitTarget(*parsed, req)) {
      co_await WriteBadRequest(*c, 400, "400 Bad Request");
      break;
    }
    if (!http10 && parsed->Headers.Get("Host").empty() && parsed->Url.Host.empty()) {
      co_await WriteBadRequest(*c, 400, "400 Bad Request: missing required Host header");
      break;
    }
    const bool keepAlive =
        http10 ? HasToken(parsed->Headers, "Connection", "keep-alive") : !HasToken(parsed->Headers, "Connection", "close");
    const bool expectContinue = !http10 && http::EqualFold(parsed->Headers.Get("Expect"), "100-continue");
    req.Headers = std::move(parsed->Headers);

    H1Body body(*c, conn, timeouts.idle, parsed->Body, expectContinue);
    H1Writer w(c, http10, keepAlive, onHijack);
    body.onContinue = [&w]() { return w.Continue(); };
    req.Body = &body;

    co_await router->Serve(req, w);
    if (w.Hijacked()) co_return;
    if (!w.Started()) co_await w.Send(200, {});
    co_await w.Finish();
    if (!w.KeepAlive()) break;
    const bool drained = co_await body.Drain();
    if (!drained) break;
  }
  conn->Close();
}

}  // namespace veltrane::hub::route
