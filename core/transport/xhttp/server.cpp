#include "core/transport/xhttp/server.h"

#include "core/common/base64/base64.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/transport/xhttp/internal.h"
#include "core/transport/xhttp/upload_queue.h"

#include <charconv>
#include <map>
#include <mutex>

namespace veltrane::transport::xhttp {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HostPart(const std::string& s) {
  std::string_view host, port;
  if (netip::SplitHostPort(s, host, port)) return std::string(host);
  return s;
}

// One request and its response as a stream: reads give the request body,
// writes go to the response and are flushed. After Close writes fail, so
// nothing writes to a response whose request has returned.
// The request's own connection is used on its executor only: a stream-up
// upload is read by the download's connection handler, which may run on
// another worker (HTTP/2 streams post themselves; an HTTP/1.1 connection
// does not).
class httpServerConn final : public ReadCloser, public WriteCloser {
 public:
  httpServerConn(ResponseWriter& w, net::ConnPtr body, asio::any_io_executor ex)
      : w_(&w), reader_(std::move(body)), ex_(std::move(ex)) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    // Named, not compared inside co_await: g++ 12 would destroy the
    // temporary executor twice.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    net::IoResult r;
    if (here == ex_) {
      r = co_await reader_->Read(b);
    } else {
      auto task = ReadOn(reader_, b);
      r = co_await asio::co_spawn(ex_, std::move(task), asio::use_awaitable);
    }
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    net::IoResult r;
    if (here == ex_) {
      r = co_await WriteHere(b);
    } else {
      auto task = WriteOn(this, b);
      r = co_await asio::co_spawn(ex_, std::move(task), asio::use_awaitable);
    }
    co_return r;
  }
  std::error_code Close() override {
    if (!closed_.exchange(true)) done_.Set();
    return reader_->Close();
  }
  bool Closed() const { return closed_.load(); }
  runtime::AsyncEvent& Done() { return done_; }
  // Returns once no write is under way; after Close none starts.
  asio::awaitable<void> Drain() {
    co_await mu_.Lock();
    mu_.Unlock();
  }

 private:
  static asio::awaitable<net::IoResult> ReadOn(net::ConnPtr r, std::span<uint8_t> b) { co_return co_await r->Read(b); }
  static asio::awaitable<net::IoResult> WriteOn(httpServerConn* self, std::span<const uint8_t> b) {
    co_return co_await self->WriteHere(b);
  }
  asio::awaitable<net::IoResult> WriteHere(std::span<const uint8_t> b) {
    if (auto ec = co_await mu_.Lock()) co_return net::IoResult{0, ec};
    runtime::AsyncLockGuard guard(mu_);
    if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    auto r = co_await w_->Write(b);
    if (!r.ec) co_await w_->Flush();
    co_return r;
  }

  ResponseWriter* w_;
  net::ConnPtr reader_;
  asio::any_io_executor ex_;
  runtime::AsyncMutex mu_;
  std::atomic<bool> closed_{false};
  runtime::AsyncEvent done_;
};

struct httpSession {
  std::shared_ptr<UploadQueue> uploadQueue;
  std::atomic<bool> connected{false};
  std::shared_ptr<TimerHandle> reaper;
  void markConnected() {
    if (!connected.exchange(true) && reaper) reaper->Stop();
  }
};

class requestHandler : public std::enable_shared_from_this<requestHandler> {
 public:
  Config config;
  ConnHandler connHandler;
  httpserver::Handler httpHandler;
  Range xPaddingBytes, scMaxEachPostBytes, scStreamUpServerSecs, scMaxBufferedPosts;
  std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<httpSession>> sessions;

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);

  void CloseAll() {
    std::map<std::string, std::shared_ptr<httpSession>> all;
    {
      std::lock_guard lk(mu);
      all.swap(sessions);
    }
    for (auto& [id, s] : all) {
      if (s->reaper) s->reaper->Stop();
      s->uploadQueue->Close();
    }
  }

 private:
  std::shared_ptr<httpSession> upsertSession(const std::string& id, const asio::any_io_executor& ex) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end()) return it->second;
    auto s = std::make_shared<httpSession>();
    s->uploadQueue = std::make_shared<UploadQueue>(ex, scMaxBufferedPosts.Max);
    std::weak_ptr<requestHandler> weak = weak_from_this();
    std::weak_ptr<httpSession> ws = s;
    s->reaper = clock->AfterFunc(ex, 30s, [weak, ws, id] {
      auto self = weak.lock();
      auto sess = ws.lock();
      if (self && sess && !sess->connected.load()) self->deleteSession(id, sess);
    });
    sessions.emplace(id, s);
    return s;
  }

  // Removes id when it still names s (a later session of the same id is
  // left alone).
  void deleteSession(const std::string& id, const std::shared_ptr<httpSession>& s) {
    std::shared_ptr<httpSession> gone;
    {
      std::lock_guard lk(mu);
      auto it = sessions.find(id);
      if (it == sessions.end() || (s && it->second != s)) return;
      gone = it->second;
      sessions.erase(it);
    }
    gone->uploadQueue->Close();
  }

  void streamHeaders(ResponseWriter& w, bool sse) {
    w.Header().Set("X-Accel-Buffering", "no");
    w.Header().Set("Cache-Control", "no-store");
    if (sse && !config.NoSSEHeader) w.Header().Set("Content-Type", "text/event-stream");
  }
  asio::awaitable<void> startStream(ResponseWriter& w, bool sse) {
    streamHeaders(w, sse);
    w.WriteHeader(200);
    w.EnableFullDuplex();
    co_await w.Flush();
  }

  // Until the request ends or the stream is closed. The after-function
  // may already be posted when the wait ends: it holds the stream.
  static asio::awaitable<void> waitDone(Request& r, std::shared_ptr<httpServerConn> sc) {
    auto ex = co_await asio::this_coro::executor;
    auto h = r.ctx->AfterFunc(ex, [sc] { sc->Done().Set(); });
    co_await sc->Done().Wait();
    h->Stop();
  }

  asio::awaitable<void> serveConn(ResponseWriter& w, Request& r, std::shared_ptr<httpServerConn> sc,
                                  std::shared_ptr<ReadCloser> reader, std::function<void()> onClose);
  asio::awaitable<void> streamUpUpload(ResponseWriter& w, Request& r, std::shared_ptr<httpSession> s,
                                       const std::string& padding);
  asio::awaitable<void> packetUpUpload(ResponseWriter& w, Request& r, std::shared_ptr<httpSession> s,
                                       const std::string& seq);
  static asio::awaitable<void> keepAlive(std::shared_ptr<httpServerConn> sc, Range padding, Range secs);
};

asio::awaitable<void> requestHandler::keepAlive(std::shared_ptr<httpServerConn> sc, Range padding, Range secs) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!sc->Closed()) {
    std::vector<uint8_t> x(static_cast<size_t>(std::max<int64_t>(padding.Rand(), 0)), 'X');
    auto r = co_await sc->Write(x);
    if (r.ec) break;
    // Sleeps in steps, so a closed stream ends the task soon.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs.Rand());
    while (!sc->Closed() && std::chrono::steady_clock::now() < until) {
      t.expires_at(std::min(until, std::chrono::steady_clock::now() + 1s));
      co_await t.async_wait(use_nothrow);
    }
  }
}

asio::awaitable<void> requestHandler::serveConn(ResponseWriter& w, Request& r, std::shared_ptr<httpServerConn> sc,
                                                std::shared_ptr<ReadCloser> reader, std::function<void()> onClose) {
  auto ex = co_await asio::this_coro::executor;
  auto addr = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*addr, r.remoteAddr, r.ctx);
  auto conn = std::make_shared<Conn>(ex, sc, std::move(reader), std::move(onClose), addr);
  runtime::Spawn(ex, connHandler(net::deadline::NewConn(conn)), "xhttp connection");
  co_await waitDone(r, sc);
  conn->Close();
  co_await sc->Drain();
}

asio::awaitable<void> requestHandler::streamUpUpload(ResponseWriter& w, Request& r, std::shared_ptr<httpSession> s,
                                                     const std::string& padding) {
  auto ex = co_await asio::this_coro::executor;
  auto sc = std::make_shared<httpServerConn>(w, r.body, ex);
  Packet p;
  p.Reader = sc;
  if (auto e = co_await s->uploadQueue->Push(std::move(p))) {
    co_await httpserver::WriteError(w, 409, e.Message());
    co_return;
  }
  co_await startStream(w, true);
  const bool referer = !r.header.Get("Referer").empty();
  if ((referer || (config.XPaddingObfsMode && !padding.empty())) && scStreamUpServerSecs.Max > 0)
    runtime::Spawn(ex, keepAlive(sc, xPaddingBytes, scStreamUpServerSecs),
                   "xhttp keep-alive");
  co_await waitDone(r, sc);
  sc->Close();
  co_await sc->Drain();
}

asio::awaitable<void> requestHandler::packetUpUpload(ResponseWriter& w, Request& r, std::shared_ptr<httpSession> s,
                                                     const std::string& seqText) {
  const int64_t limit = scMaxEachPostBytes.Max;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string placement(kPlacementBody);
  if (!config.UplinkDataPlacement.empty()) placement = config.UplinkDataPlacement;
  const std::string& key = config.UplinkDataKey;
  const bool any = placement == kPlacementAuto;
  std::string headerData, cookieData, bodyData;
  if (any || placement == kPlacementHeader) {
    std::string joined;
    for (int i = 0;; i++) {
      const std::string* v = r.header.Find(fmt::format("{}-{}", key, i));
      if (!v || v->empty()) break;
      joined += *v;
    }
    auto d = base64::Decode(joined, base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (!d) {
      co_await httpserver::WriteError(w, 400, "invalid base64 in header's payload");
      co_return;
    }
    headerData = std::move(*d);
  }
  if (any || placement == kPlacementCookie) {
    const auto cookies = httputils::ParseCookies(r.header.Values("Cookie"));
    std::string joined;
    for (int i = 0;; i++) {
      const std::string name = fmt::format("{}_{}", key, i);
      auto it = std::find_if(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == name; });
      if (it == cookies.end()) break;
      joined += it->second;
    }
    auto d = base64::Decode(joined, base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (!d) {
      co_await httpserver::WriteError(w, 400, "invalid base64 in cookies' payload");
      co_return;
    }
    cookieData = std::move(*d);
  }
  if (any || placement == kPlacementBody) {
    if (r.contentLength > limit) {
      co_await httpserver::WriteError(w, 413, "body too large");
      co_return;
    }
    // Up to one byte past the limit, to tell a body that is too long.
    const size_t cap = static_cast<size_t>(limit) + 1;
    std::vector<uint8_t> b(std::min<size_t>(cap, 64 * 1024));
    for (;;) {
      if (bodyData.size() >= cap) break;
      const size_t want = std::min(b.size(), cap - bodyData.size());
      auto rr = co_await r.body->Read(std::span<uint8_t>(b.data(), want));
      bodyData.append(reinterpret_cast<const char*>(b.data()), rr.n);
      if (rr.ec) {
        if (IsEOFCode(rr.ec)) break;
        co_await httpserver::WriteError(w, 400, "failed to read body");
        co_return;
      }
    }
  }
  std::string payload;
  if (placement == kPlacementHeader) payload = std::move(headerData);
  else if (placement == kPlacementCookie) payload = std::move(cookieData);
  else if (placement == kPlacementBody) payload = std::move(bodyData);
  else if (any) payload = headerData + cookieData + bodyData;
  if (static_cast<int64_t>(payload.size()) > limit) {
    co_await httpserver::WriteError(w, 413, "body too large");
    co_return;
  }
  uint64_t seq = 0;
  auto pr = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (seqText.empty() || pr.ec != std::errc() || pr.ptr != seqText.data() + seqText.size()) {
    co_await httpserver::WriteError(w, 400, "invalid xhttp seq");
    co_return;
  }
  Packet p;
  p.Seq = seq;
  p.Payload.assign(payload.begin(), payload.end());
  if (auto e = co_await s->uploadQueue->Push(std::move(p))) {
    co_await httpserver::WriteError(w, 500, e.Message());
    co_return;
  }
  if (payload.empty()) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

asio::awaitable<void> requestHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string path = config.NormalizedPath();
  const bool onPath = r.path.starts_with(path);
  if (httpHandler && !onPath) {
    co_await httpHandler(w, r);
    co_return;
  }
  if ((!config.Host.empty() && !equalHost(r.host, config.Host)) || !onPath) {
    co_await httpserver::WriteError(w, 404, "404 page not found");
    co_return;
  }
  config.WriteResponseHeader(w, r.method, r.header);
  const PaddingPlace place = config.XPaddingObfsMode
                                 ? PaddingPlace{config.XPaddingPlacement, config.XPaddingKey, config.XPaddingHeader, "",
                                                config.XPaddingMethod}
                                 : PaddingPlace{"header", "", "X-Padding", "", ""};
  ApplyXPaddingToResponse(w, xPaddingBytes.Rand(), place);
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  const std::string padding = config.ExtractXPaddingFromRequest(r, config.XPaddingObfsMode);
  if (!config.IsPaddingValid(padding, xPaddingBytes.Min, xPaddingBytes.Max, config.XPaddingMethod)) {
    co_await httpserver::WriteError(w, 400, "invalid xpadding");
    co_return;
  }
  const auto meta = config.ExtractMetaFromRequest(r, path);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<httpSession> s;
  if (!meta.sessionID.empty()) s = upsertSession(meta.sessionID, ex);
  std::string mode = "auto";  // no conditional over strings in a coroutine (g++ 12)
  if (!config.Mode.empty()) mode = config.Mode;
  const bool get = r.method == "GET";
  const bool sid = !meta.sessionID.empty(), seq = !meta.seq.empty();
  const auto in = [&](std::initializer_list<std::string_view> modes) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
  };
  if (!get && sid && !seq && in({"auto", "stream-up"})) {
    co_await streamUpUpload(w, r, s, padding);
  } else if (!get && sid && seq && in({"auto", "packet-up"})) {
    co_await packetUpUpload(w, r, s, meta.seq);
  } else if (get && sid && !seq && in({"auto", "packet-up", "stream-up"})) {
    s->markConnected();
    co_await startStream(w, true);
    auto sc = std::make_shared<httpServerConn>(w, r.body, ex);
    std::weak_ptr<requestHandler> weak = weak_from_this();
    const std::string id = meta.sessionID;
    std::weak_ptr<httpSession> ws = s;
    std::function<void()> onClose = [weak, id, ws] {
      auto self = weak.lock();
      auto sess = ws.lock();
      if (self && sess) self->deleteSession(id, sess);
    };
    co_await serveConn(w, r, sc, s->uploadQueue, std::move(onClose));
  } else if (!get && !sid && !seq && in({"auto", "stream-up", "stream-one"})) {
    co_await startStream(w, false);
    auto sc = std::make_shared<httpServerConn>(w, r.body, ex);
    std::function<void()> none;
    co_await serveConn(w, r, sc, sc, std::move(none));
  } else {
    co_await httpserver::WriteError(w, 404, "404 page not found");
  }
}

// Keeps the handler alive for as long as one of its requests runs.
asio::awaitable<void> Serve(std::shared_ptr<requestHandler> h, ResponseWriter& w, Request& r) {
  co_await h->ServeHTTP(w, r);
}

}  // namespace

bool equalHost(std::string_view a, std::string_view b) { return HostPart(Lower(a)) == HostPart(Lower(b)); }

Result<httpserver::Handler> NewServerHandler(Config config, ConnHandler connHandler, httpserver::Handler httpHandler,
                                             ServerOptions opts) {
  auto h = std::make_shared<requestHandler>();
  auto a = config.GetNormalizedXPaddingBytes();
  if (!a) return a.error();
  auto b = config.GetNormalizedScMaxEachPostBytes();
  if (!b) return b.error();
  auto c = config.GetNormalizedScStreamUpServerSecs();
  if (!c) return c.error();
  auto d = config.GetNormalizedScMaxBufferedPosts();
  if (!d) return d.error();
  h->config = std::move(config);
  h->connHandler = std::move(connHandler);
  h->httpHandler = std::move(httpHandler);
  h->xPaddingBytes = *a;
  h->scMaxEachPostBytes = *b;
  h->scStreamUpServerSecs = *c;
  h->scMaxBufferedPosts = *d;
  h->clock = opts.clock ? opts.clock : SystemClock();
  if (opts.closer) {
    std::weak_ptr<requestHandler> weak = h;
    *opts.closer = [weak] {
      if (auto self = weak.lock()) self->CloseAll();
    };
  }
  return httpserver::Handler([h](ResponseWriter& w, Request& r) { return Serve(h, w, r); });
}

}  // namespace veltrane::transport::xhttp
