// HTTP/2 for the TLS listener, on the engine's one HTTP/2 layer: each
// request stream is read whole (bodies beyond the cap are drained, not
// kept) and then served by the router; streamed answers wait on the
// client's flow-control window, so a slow client holds up only its stream.
#include "core/common/http2/http2.h"
#include "core/hub/route/http.h"
#include "core/hub/route/router.h"

#include <algorithm>
#include <cctype>

namespace veltrane::hub::route {

namespace {

class H2Body final : public BodySource {
 public:
  H2Body(std::string body, bool over) : b_(std::move(body)), over_(over) {}
  asio::awaitable<Result<std::string>> Read(size_t limit, bool* more) override {
    const size_t from = std::min(at_, b_.size());
    const size_t n = std::min(limit, b_.size() - from);
    at_ = from + n;
    *more = at_ < b_.size() || over_;
    co_return b_.substr(from, n);
  }

 private:
  std::string b_;
  bool over_;
  size_t at_ = 0;
};

class H2Writer final : public ResponseWriter {
 public:
  explicit H2Writer(http2::StreamPtr s) : s_(std::move(s)) {}

  asio::awaitable<Error> Send(int status, std::string_view body) override {
    if (started_) co_return Error::New("http: response already written");
    started_ = true;
    const bool bodyless = status == 204 || status == 304;
    auto h = fields();
    if (!bodyless) h.push_back({"content-length", std::to_string(body.size())});
    s_->Respond(status, std::move(h));
    if (!bodyless && !body.empty()) {
      auto w = co_await s_->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
      if (w.ec) co_return Error::New("http2: stream closed");
    }
    s_->CloseWrite();
    co_return Error();
  }

  asio::awaitable<Error> Stream(std::string_view record) override {
    if (!started_) {
      started_ = true;
      streamed_ = true;
      s_->Respond(200, fields());
    } else if (!streamed_) {
      co_return Error::New("http: response already written");
    }
    auto w = co_await s_->Write({reinterpret_cast<const uint8_t*>(record.data()), record.size()});
    if (w.ec) co_return Error::New("http2: stream closed");
    co_return Error();
  }

  Result<net::ConnPtr> Hijack() override { return Error::New("http2: the connection cannot be taken over"); }

  void Finish() {
    if (streamed_) s_->CloseWrite();
  }

 private:
  // The answer's fields, less those HTTP/2 does not carry; the length is
  // ours to set.
  http2::Headers fields() const {
    http2::Headers out;
    for (const auto& [k, v] : headers_.Fields()) {
      std::string name = k;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") continue;
      out.push_back({std::move(name), v});
    }
    return out;
  }

  http2::StreamPtr s_;
  bool streamed_ = false;
};

asio::awaitable<void> Handle(http2::StreamPtr s, std::shared_ptr<const Router> router) {
  const auto& head = s->Request();
  std::string body;
  bool over = false;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await s->Read(buf);
    const size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, body.size());
    if (r.n > room) over = true;
    body.append(reinterpret_cast<const char*>(buf.data()), std::min(r.n, room));
    if (r.ec) break;
  }
  Request req;
  req.Method = head.method;
  req.ProtoMajor = 2;
  req.ProtoMinor = 0;
  for (const auto& h : head.headers) req.Headers.Add(h.name, h.value);
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  if (!head.authority.empty()) {
    req.Host = head.authority;
  } else {
    req.Host = req.Headers.Get("Host");
  }
  req.Remote = s->RemoteAddr();
  req.Local = s->LocalAddr();
  req.Server = router.get();
  auto q = head.path.find('?');
  req.RawPath = head.path.substr(0, q);
  std::string query;
  if (q != std::string::npos) query = head.path.substr(q + 1);
  req.RawQuery = std::move(query);
  H2Body src(std::move(body), over);
  req.Body = &src;
  H2Writer w(s);
  if (req.RawPath.empty() || req.RawPath.front() != '/') {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    co_await w.Send(400, "400 Bad Request");
    co_return;
  }
  co_await router->Serve(req, w);
  if (!w.Started()) co_await w.Send(200, {});
  w.Finish();
}

}  // namespace

asio::awaitable<void> ServeHTTP2(net::ConnPtr c, std::shared_ptr<const Router> router, ConnTimeouts timeouts) {
  http2::Settings settings;
  settings.idleTimeout = timeouts.idle;
  auto session = http2::Session::Server(std::move(c), settings, [router](http2::StreamPtr s) {
    return Handle(std::move(s), router);
  });
  co_await session->Wait();
  session->Close();
}

}  // namespace veltrane::hub::route
