#include "core/transport/sudoku/obfs/httpmask/client.h"

#include "core/common/base64/base64.h"
#include "core/common/net/bufconn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/transport/sudoku/obfs/httpmask/preconnect.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

namespace veltrane::sudoku::httpmask {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

// Marks errors of opening a connection, and statuses worth another try.
const Error kDialFailed = Error::New("tunnel dial failed");
const Error kRetryableStatus = Error::New("retryable tunnel status");

constexpr size_t kQueueCap = 64;
constexpr size_t kStreamUploadMax = 262144;
constexpr size_t kPollPiece = 16384;
constexpr size_t kPollPendingMax = 65536;
constexpr size_t kPollBodyMax = 131072;
constexpr size_t kPollLineMax = 65536;
constexpr size_t kReplyLimit = 4096;

bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads at most limit bytes of a body, then closes it.
asio::awaitable<Result<std::string>> ReadReply(httpclient::BodyPtr body, size_t limit) {
  std::string out;
  std::vector<uint8_t> b(1024);
  Error err;
  while (out.size() < limit) {
    size_t want = std::min(b.size(), limit - out.size());
    auto r = co_await body->Read(std::span<uint8_t>(b.data(), want));
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) {
      if (!IsEOFCode(r.ec)) err = Error(r.ec);
      break;
    }
  }
  body->Close();
  if (err) co_return err;
  co_return out;
}

class SteadyClock final : public TunnelClock {
 public:
  net::TimePoint Now() const override { return net::Clock::now(); }
  asio::awaitable<void> WaitUntil(std::shared_ptr<runtime::Waker> w, net::TimePoint t) override {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, t);
    timer->async_wait([w, timer](boost::system::error_code ec) {
      if (!ec) w->Wake();
    });
    auto e = co_await w->Wait();
    (void)e;
    timer->cancel();
  }
};

// Runs fire at the clock's time t unless stopped first.
struct ClockAlarm {
  std::shared_ptr<runtime::Waker> w;
  std::atomic<bool> done{false}, fired{false};
  void Stop() {
    done = true;
    w->Wake();
  }
};

asio::awaitable<void> RunAlarm(std::shared_ptr<ClockAlarm> a, std::shared_ptr<TunnelClock> clock, net::TimePoint t,
                               std::function<void()> fire) {
  co_await clock->WaitUntil(a->w, t);
  if (a->done.exchange(true)) co_return;
  a->fired = true;
  fire();
}

std::shared_ptr<ClockAlarm> StartAlarm(const asio::any_io_executor& ex, const std::shared_ptr<TunnelClock>& clock,
                                       net::TimePoint t, std::function<void()> fire) {
  auto a = std::make_shared<ClockAlarm>();
  a->w = std::make_shared<runtime::Waker>(ex);
  runtime::Spawn(ex, RunAlarm(a, clock, t, std::move(fire)), "sudoku tunnel alarm");
  return a;
}

// A response body that ends its request's context once closed.
class ScopedBody final : public httpclient::Body {
 public:
  ScopedBody(httpclient::BodyPtr b, Context::CancelCauseFunc cancel) : b_(std::move(b)), cancel_(std::move(cancel)) {}
  ~ScopedBody() override { cancel_(Error{}); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { co_return co_await b_->Read(b); }
  void Close() override {
    b_->Close();
    cancel_(Error{});
  }
  httputils::HeaderMap Trailer() const override { return b_->Trailer(); }

 private:
  httpclient::BodyPtr b_;
  Context::CancelCauseFunc cancel_;
};

Ms NextDelay(Ms d) {
  d = std::max(d, Ms(10));
  if (d >= Ms(125)) return Ms(250);
  return d * 2;
}

}  // namespace

std::shared_ptr<TunnelClock> SteadyTunnelClock() {
  static const std::shared_ptr<TunnelClock> c = std::make_shared<SteadyClock>();
  return c;
}

Error HTTPStatusError(int code, std::string_view status) {
  std::string t = "bad status";
  if (!status.empty()) t += ": " + std::string(status);
  if (code == 408 || code == 429 || code >= 500) return Error::WithCause(t, kRetryableStatus);
  return Error::New(t);
}

bool IsTunnelDialError(const Error& e) { return e && e.Is(kDialFailed); }

bool IsRetryableTunnelError(const Error& e) {
  if (!e) return false;
  if (e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded)) return false;
  if (e.Is(kRetryableStatus)) return true;
  const std::error_code c = e.Code();
  if (c) {
    if (c == make_error_code(NetErrc::eof) || c == make_error_code(NetErrc::unexpected_eof) ||
        c == make_error_code(NetErrc::closed_pipe) || c == make_error_code(NetErrc::closed) ||
        c == std::errc::broken_pipe || c == std::errc::connection_reset || c == std::errc::connection_aborted)
      return true;
  }
  std::string lower = e.Message();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower.find("server closed idle connection") != std::string::npos) return true;
  return c && IsTimeoutCode(c);
}

Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride) {
  std::string_view host, port;
  std::string why;
  if (!netip::SplitHostPort(serverAddress, host, port, &why))
    return Error::Format("invalid server address {}: {}", textfmt::Quote(serverAddress), why);
  auto ws = NormalizeWSDialTarget(serverAddress, tls, hostOverride);
  if (!ws) return ws.error();
  std::string_view uh, up;
  HTTPDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.urlHost = ws->urlHost;
  t.headerHost = ws->headerHost;
  t.serverName = TrimPortForHost(ws->serverName);
  if (!netip::SplitHostPort(t.urlHost, uh, up)) up = port;
  t.dialAddr = netip::JoinHostPort(host, up);
  return t;
}

std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string_view all = utils::TrimSpace(body);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = utils::TrimSpace(all.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(utils::TrimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return "";
}

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  std::string_view b = utils::TrimSpace(body);
  size_t at = b.find("token=");
  if (at == std::string_view::npos) return Error::New("missing token");
  std::string_view rest = b.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && IsBase64URLChar(rest[n])) n++;
  if (n == 0) return Error::New("empty token");
  AuthorizeResponse r;
  r.token = std::string(rest.substr(0, n));
  std::string ed = FindAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = base64::Decode(ed, base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (!d || ed.find_first_of("\r\n") != std::string::npos)
      return Error::WithCause("decode early authorize payload failed: " +
                                  (d ? std::string("illegal base64 data") : d.error().Message()),
                              d ? Error::New("illegal base64 data") : d.error());
    r.earlyPayload.assign(d->begin(), d->end());
  }
  if (FindAuthorizeField(b, "cap=") != "upload-seq")
    return Error::New("server does not support HTTPMask v0.5 upload sequencing");
  return r;
}

Result<std::vector<uint8_t>> DecodePollLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::vector<uint8_t>{};
  // The shared decoder skips line breaks; a line holds none.
  if (line.find_first_of("\r\n") != std::string_view::npos) return Error::New("illegal base64 data");
  auto d = base64::Decode(line);
  if (!d) return d.error();
  return std::vector<uint8_t>(d->begin(), d->end());
}

std::string UploadQuery(std::string_view tokenQuery, uint64_t seq) {
  return "seq=" + std::to_string(seq) + "&" + std::string(tokenQuery);
}

// ------------------------------------------------------------ proxy

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether the NO_PROXY list exempts host (lower case) on port.
bool Exempt(std::string_view noProxy, const std::string& host, std::string_view port) {
  auto ip = netip::IPAddr::Parse(host);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(utils::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto p = netip::Prefix::Parse(entry)) {
      if (ip && p->Contains(*ip)) return true;
      continue;
    }
    std::string_view eh = entry, ep;
    std::string_view h2, p2;
    if (netip::SplitHostPort(entry, h2, p2)) {
      eh = h2;
      ep = p2;
    }
    if (!ep.empty() && ep != port) continue;
    if (auto eip = netip::IPAddr::Parse(eh)) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    std::string_view name = eh;
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with(".")) {
      if (std::string_view(host).ends_with(name)) return true;
      continue;
    }
    if (host == name || (host.size() > name.size() && std::string_view(host).ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::string FirstSet(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = env(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

Result<std::optional<TunnelProxy>> TunnelProxyFor(std::string_view scheme, std::string_view urlHost,
                                                  const EnvLookup& env) {
  std::string raw;
  if (scheme == "https") {
    raw = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
  } else if (!env("REQUEST_METHOD").empty()) {
    // Under CGI, HTTP_PROXY may come from a request's Proxy header.
    raw = FirstSet(env, {"http_proxy"});
  } else {
    raw = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  }
  if (raw.empty()) return std::optional<TunnelProxy>{};
  std::string_view h, port;
  if (!netip::SplitHostPort(urlHost, h, port)) {
    h = urlHost;
    port = "";
  }
  std::string host = Lower(h);
  auto ip = netip::IPAddr::Parse(host);
  if (host == "localhost" || (ip && ip->IsLoopback())) return std::optional<TunnelProxy>{};
  if (Exempt(FirstSet(env, {"NO_PROXY", "no_proxy"}), host, port)) return std::optional<TunnelProxy>{};
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || u->host().empty()) return Error::Format("httpmask: invalid proxy address {}", textfmt::Quote(raw));
  if (Lower(u->scheme()) != "http")
    return Error::Format("httpmask: proxy scheme {} is not supported", textfmt::Quote(u->scheme()));
  TunnelProxy p;
  std::string pport = u->has_port() ? std::string(u->port()) : std::string("80");
  std::string phost = u->host_address();
  if (u->host_type() == boost::urls::host_type::ipv6) phost = std::string(u->encoded_host_address());
  p.address = netip::JoinHostPort(phost, pport);
  if (u->has_userinfo()) {
    std::string cred = u->user() + ":" + u->password();
    p.authorization = "Basic " + base64::Encode(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
  }
  return std::optional<TunnelProxy>{p};
}

Error ProxyConnectStatus(std::string_view head, std::string_view target) {
  std::string_view status = head.substr(0, head.find("\r\n"));
  std::string_view reason = status, code;
  size_t sp = status.find(' ');
  if (sp != std::string_view::npos) {
    reason = status.substr(sp + 1);
    code = reason.substr(0, std::min<size_t>(3, reason.size()));
  }
  if (status.starts_with("HTTP/1.") && code == "200" && (reason.size() == 3 || reason[3] == ' ')) return {};
  return Error::Format("proxy CONNECT to {}: {}", target, reason);
}

namespace {

// Asks the proxy on c for a tunnel to target; bytes behind its answer are
// kept for the reader.
asio::awaitable<Result<net::ConnPtr>> ProxyConnect(net::ConnPtr c, std::string target, std::string authorization) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
  req += "\r\n";
  c->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return Error::Wrap("proxy CONNECT", Error(w.ec));
  std::string head;
  std::vector<uint8_t> b(1024);
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 8192) co_return Error::New("proxy CONNECT: response head too long");
    auto r = co_await c->Read(b);
    head.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec && head.find("\r\n\r\n") == std::string::npos) co_return Error::Wrap("proxy CONNECT", Error(r.ec));
  }
  c->SetDeadline(net::kNoDeadline);
  Error verdict = ProxyConnectStatus(head, target);
  if (verdict) co_return verdict;
  std::string extra = head.substr(end + 4);
  if (extra.empty()) co_return c;
  std::vector<uint8_t> held(extra.begin(), extra.end());
  co_return net::ConnPtr(net::NewCachedConn(c, buf::Buffer::With(held)));
}

}  // namespace

// ------------------------------------------------------------ HTTP client

namespace {

// A TLS connection that remembers the protocol its server picked.
class ALPNConn final : public net::WrapperConn {
 public:
  ALPNConn(net::ConnPtr c, std::string alpn) : WrapperConnT(std::move(c)), alpn(std::move(alpn)) {}
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  const std::string alpn;
};

bool PickedH2(const net::ConnPtr& c) {
  auto* a = dynamic_cast<ALPNConn*>(c.get());
  return a && a->alpn == "h2";
}

// https: HTTP/2 when the server picks "h2", else HTTP/1.1. The first
// connection tells which; it then serves the transport that speaks it.
// HTTP/2 runs one transport per worker, so that every session stays on
// the worker whose requests it carries.
class HTTPSTransport final : public httpclient::RoundTripper,
                             public httputils::IdleConnectionsCloser,
                             public httputils::TransportCloser {
 public:
  // dial: a prepared connection of the calling worker, else a new one.
  HTTPSTransport(httpclient::DialFunc dial, httpclient::Options o) : dial_(std::move(dial)), o_(o) {
    h1_ = httpclient::NewHTTP1Transport([this](Context::Ptr ctx) { return dialAs(std::move(ctx), false); }, o_);
  }
  ~HTTPSTransport() override { (void)Close(); }

  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    auto ex = co_await asio::this_coro::executor;
    if (proto_.load() == 0) {
      Context::Ptr ctx = req.ctx;
      if (!ctx) ctx = Context::Background();
      auto c = co_await dial_(ctx);
      if (!c) co_return c.error();
      learn(*c);
      std::lock_guard lk(mu_);
      handoff_.emplace_back(ex, *c);
    }
    if (proto_.load() == 2) co_return co_await h2For(ex)->RoundTrip(std::move(req));
    co_return co_await h1_->RoundTrip(std::move(req));
  }
  void CloseIdleConnections() override {
    std::vector<httpclient::RoundTripperPtr> all = transports();
    for (auto& t : all)
      if (auto c = dynamic_cast<httputils::IdleConnectionsCloser*>(t.get())) c->CloseIdleConnections();
    dropHandoff();
  }
  Error Close() override {
    std::vector<httpclient::RoundTripperPtr> all = transports();
    for (auto& t : all)
      if (auto c = dynamic_cast<httputils::TransportCloser*>(t.get())) (void)c->Close();
    dropHandoff();
    return {};
  }

 private:
  void learn(const net::ConnPtr& c) {
    int want = PickedH2(c) ? 2 : 1;
    int none = 0;
    proto_.compare_exchange_strong(none, want);
  }
  std::vector<httpclient::RoundTripperPtr> transports() {
    std::lock_guard lk(mu_);
    std::vector<httpclient::RoundTripperPtr> all{h1_};
    for (auto& [k, t] : h2_) all.push_back(t);
    return all;
  }
  void dropHandoff() {
    std::vector<std::pair<asio::any_io_executor, net::ConnPtr>> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(handoff_);
    }
    for (auto& [ex, c] : gone) c->Close();
  }
  httpclient::RoundTripperPtr h2For(const asio::any_io_executor& ex) {
    const void* key = &asio::query(ex, asio::execution::context);
    std::lock_guard lk(mu_);
    auto& t = h2_[key];
    if (!t) t = httpclient::NewHTTP2Transport([this](Context::Ptr ctx) { return dialAs(std::move(ctx), true); }, o_);
    return t;
  }
  // A connection for the transport of one protocol: the one the first
  // request opened when it is this worker's, else the dial's; a server
  // that picks the other protocol fails the dial.
  asio::awaitable<Result<net::ConnPtr>> dialAs(Context::Ptr ctx, bool h2) {
    auto ex = co_await asio::this_coro::executor;
    net::ConnPtr c;
    {
      std::lock_guard lk(mu_);
      for (auto it = handoff_.begin(); it != handoff_.end(); ++it) {
        if (it->first != ex) continue;
        c = it->second;
        handoff_.erase(it);
        break;
      }
    }
    if (!c) {
      auto d = co_await dial_(std::move(ctx));
      if (!d) co_return d.error();
      c = *d;
    }
    if (PickedH2(c) != h2) {
      c->Close();
      co_return Error::New("tunnel server changed its HTTP version between connections");
    }
    co_return c;
  }

  httpclient::DialFunc dial_;
  httpclient::Options o_;
  httpclient::RoundTripperPtr h1_;
  std::atomic<int> proto_{0};  // 1: HTTP/1.1, 2: HTTP/2
  std::mutex mu_;
  std::map<const void*, httpclient::RoundTripperPtr> h2_;
  std::vector<std::pair<asio::any_io_executor, net::ConnPtr>> handoff_;
};

}  // namespace

class TunnelHTTPClient {
 public:
  HTTPDialTarget target;
  httpclient::RoundTripperPtr rt;
  std::shared_ptr<TunnelClock> clock = SteadyTunnelClock();

  // Waits d on the client's clock; the context's error when it ends first.
  asio::awaitable<Error> Sleep(Context::Ptr ctx, Ms d) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<runtime::Waker>(ex);
    std::shared_ptr<Context::AfterFuncHandle> h;
    if (ctx && ctx->CanEnd()) h = ctx->AfterFunc(ex, [w] { w->Wake(); });
    co_await clock->WaitUntil(w, clock->Now() + d);
    if (h) h->Stop();
    if (ctx && ctx->Done()) co_return ctx->Err();
    co_return Error{};
  }

  // One request whose response head must come within the header time-out,
  // else it fails as a time-out (worth another try).
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) {
    auto ex = co_await asio::this_coro::executor;
    Context::Ptr parent = req.ctx;
    if (!parent) parent = Context::Background();
    auto [rctx, cancel] = Context::WithCancelCause(parent);
    req.ctx = rctx;
    Context::CancelCauseFunc cancelReq = cancel;
    auto alarm = StartAlarm(ex, clock, clock->Now() + kTunnelHeaderTimeout, [cancelReq] { cancelReq(Error{}); });
    auto r = co_await rt->RoundTrip(std::move(req));
    alarm->Stop();
    if (!r) {
      cancel(Error{});
      if (alarm->fired)
        co_return Error::WithCause("timeout awaiting response headers",
                                   Error(std::make_error_code(std::errc::timed_out)));
      co_return r.error();
    }
    r->body = std::make_shared<ScopedBody>(r->body, cancel);
    co_return r;
  }

  std::shared_ptr<PreparedConnPool> pool;
  TunnelDialFunc dial;
  TunnelTLSFunc tlsDial;
  std::optional<TunnelProxy> proxy;

  void CloseIdle() {
    if (auto c = dynamic_cast<httputils::IdleConnectionsCloser*>(rt.get())) c->CloseIdleConnections();
    if (pool) pool->ClearIdle();
  }
  void Close() {
    if (auto c = dynamic_cast<httputils::TransportCloser*>(rt.get())) c->Close();
    if (pool) pool->Close();
  }

  // Starts preparing up to n connections for the next requests, for at
  // most 4 s (less when ctx ends sooner) and apart from ctx's cancel; the
  // result abandons those still being dialled.
  std::function<void()> Preconnect(const asio::any_io_executor& ex, const Context::Ptr& ctx, int n) {
    if (!pool || !dial || n <= 0) return [] {};
    auto deadline = Context::Clock::now() + PreparedConnPool::kLifetime;
    if (ctx) {
      auto d = ctx->Deadline();
      if (d && *d < deadline) deadline = *d;
    }
    auto [pctx, cancel] = Context::WithDeadline(Context::Background(), deadline, ex);
    pool->Fill(ex, pctx, n,
               [dial = dial, tlsDial = tlsDial, t = target, proxy = proxy](Context::Ptr c) {
                 return DialFresh(std::move(c), dial, tlsDial, t, proxy);
               },
               cancel);
    return cancel;
  }

  static Result<std::shared_ptr<TunnelHTTPClient>> New(std::string_view serverAddress, bool tls,
                                                       std::string_view hostOverride, TunnelDialFunc dial,
                                                       TunnelTLSFunc tlsDial, std::shared_ptr<TunnelClock> clock) {
    if (!dial) return Error::New("httpmask: DialContext is nil");
    if (tls && !tlsDial) return Error::New("httpmask: TLS dial is nil");
    auto t = NormalizeHTTPDialTarget(serverAddress, tls, hostOverride);
    if (!t) return t.error();
    auto c = std::make_shared<TunnelHTTPClient>();
    c->target = *t;
    if (clock) c->clock = std::move(clock);
    httpclient::Options ho;
    ho.idleTimeout = std::chrono::seconds(30);
    auto proxy = TunnelProxyFor(t->scheme, t->urlHost, ProcessEnvironment());
    if (!proxy) return proxy.error();
    c->proxy = *proxy;
    c->pool = std::make_shared<PreparedConnPool>(PreconnectLimiter::Global(), c->clock);
    c->dial = dial;
    if (tls) c->tlsDial = tlsDial;
    httpclient::DialFunc one = [dial, tlsDial = c->tlsDial, t = *t, pool = c->pool, proxy = c->proxy](Context::Ptr ctx) {
      return DialOne(std::move(ctx), pool, dial, tlsDial, t, proxy);
    };
    if (tls) {
      c->rt = std::make_shared<HTTPSTransport>(std::move(one), ho);
    } else {
      c->rt = httpclient::NewHTTP1Transport(std::move(one), ho);
    }
    return c;
  }

 private:
  // A prepared connection of this worker when there is one, else a new one.
  static asio::awaitable<Result<net::ConnPtr>> DialOne(Context::Ptr ctx, std::shared_ptr<PreparedConnPool> pool,
                                                       TunnelDialFunc dial, TunnelTLSFunc tlsDial, HTTPDialTarget t,
                                                       std::optional<TunnelProxy> proxy) {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pool->Take(ex, ctx);
    if (!p) co_return p.error();
    if (*p) co_return *p;
    co_return co_await DialFresh(std::move(ctx), std::move(dial), std::move(tlsDial), std::move(t), std::move(proxy));
  }

  // Through the environment's proxy when it names one: a CONNECT to the
  // URL host on a connection to the proxy.
  static asio::awaitable<Result<net::ConnPtr>> DialFresh(Context::Ptr ctx, TunnelDialFunc dial, TunnelTLSFunc tlsDial,
                                                         HTTPDialTarget t, std::optional<TunnelProxy> proxy) {
    std::string addr = t.dialAddr;
    if (proxy) addr = proxy->address;
    auto c = co_await dial(ctx, addr);
    if (!c) co_return Error::WithCauses("dial tcp " + addr + ": " + c.error().Message(), {c.error(), kDialFailed});
    if (proxy) {
      auto p = co_await ProxyConnect(*c, t.urlHost, proxy->authorization);
      if (!p) {
        (*c)->Close();
        co_return Error::WithCauses("proxyconnect tcp: " + p.error().Message(), {p.error(), kDialFailed});
      }
      c = *p;
    }
    if (!tlsDial) co_return *c;
    auto [tctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
    auto s = co_await tlsDial(tctx, *c, t.serverName);
    cancel();
    if (!s) {
      (*c)->Close();
      co_return s.error();
    }
    co_return net::ConnPtr(std::make_shared<ALPNConn>(s->conn, s->alpn));
  }
};

// ------------------------------------------------------------ session

namespace {

struct SessionInfo {
  std::string pushPath, pullPath, tokenQuery;
};

httpclient::Request NewTunnelRequest(const TunnelHTTPClient& c, std::string method, std::string path,
                                     std::string query, std::string_view mode, Context::Ptr ctx) {
  httpclient::Request r;
  r.method = std::move(method);
  r.scheme = c.target.scheme;
  r.host = c.target.urlHost;
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.hostHeader = c.target.headerHost;
  r.ctx = std::move(ctx);
  ApplyTunnelHeaders(&r.header, c.target.headerHost, mode);
  return r;
}

// Calls f once it goes out of scope.
struct OnExit {
  std::function<void()> f;
  ~OnExit() {
    if (f) f();
  }
};

// prepare: connections to open ahead while the authorize request runs.
asio::awaitable<Result<SessionInfo>> Authorize(Context::Ptr ctx, std::shared_ptr<TunnelHTTPClient> c,
                                               std::string mode, TunnelDialOptions o, int prepare) {
  if (!c) co_return Error::New("httpmask: HTTP client is nil");
  auto ex = co_await asio::this_coro::executor;
  OnExit release{c->Preconnect(ex, ctx, prepare)};
  std::string path = JoinPathRoot(o.PathRoot, "/session");
  std::string query;
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty())
    query = "ed=" + base64::Encode(o.EarlyHandshake->RequestPayload, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  Ms delay = 50ms;
  std::optional<httpclient::Response> resp;
  for (int attempt = 1;; attempt++) {
    auto req = NewTunnelRequest(*c, "GET", path, query, mode, ctx);
    auto r = co_await c->RoundTrip(std::move(req));
    if (r) {
      resp = std::move(*r);
      break;
    }
    if (attempt == 3 || !IsRetryableTunnelError(r.error())) co_return r.error();
    c->CloseIdle();
    Error slept = co_await c->Sleep(ctx, delay);
    if (slept) co_return slept;
    delay = std::max(delay, Ms(50));
    if (delay < Ms(250)) {
      delay *= 2;
    } else {
      delay = Ms(500);
    }
  }
  auto body = co_await ReadReply(resp->body, kReplyLimit);
  if (!body) co_return body.error();
  if (resp->status != 200)
    co_return Error::Format("{} authorize bad status: {} ({})", mode, resp->statusText, utils::TrimSpace(*body));
  auto a = ParseAuthorizeResponse(*body);
  if (!a) co_return Error::Wrap(mode + " authorize failed", a.error());
  if (o.EarlyHandshake && !a->earlyPayload.empty() && o.EarlyHandshake->HandleResponse) {
    std::vector<uint8_t> payload = std::move(a->earlyPayload);
    Error e = co_await o.EarlyHandshake->HandleResponse(std::move(payload));
    if (e) co_return e;
  }
  SessionInfo s;
  s.pushPath = JoinPathRoot(o.PathRoot, "/api/v1/upload");
  s.pullPath = JoinPathRoot(o.PathRoot, "/stream");
  s.tokenQuery = "token=" + a->token;
  co_return s;
}

// Half-closes or closes a session: 200, 403, 404 and 410 count as done.
asio::awaitable<Error> SendSessionControl(std::shared_ptr<TunnelHTTPClient> c, std::string path, std::string query,
                                          std::string mode) {
  if (!c) co_return Error::New("session control client is nil");
  if (path.empty() || c->target.headerHost.empty()) co_return Error::New("session control endpoint is empty");
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancelBudget] = Context::WithCancelCause(Context::Background());
  Context::CancelCauseFunc endBudget = cancelBudget;
  auto budget = StartAlarm(ex, c->clock, c->clock->Now() + std::chrono::seconds(5),
                           [endBudget] { endBudget(ErrDeadlineExceeded); });
  auto cancel = [budget, endBudget] {
    budget->Stop();
    endBudget(Error{});
  };
  Ms delay = 50ms;
  Error last;
  for (int attempt = 1; attempt <= 3; attempt++) {
    auto req = NewTunnelRequest(*c, "POST", path, query, mode, ctx);
    req.bodyBytes = std::vector<uint8_t>{};
    auto r = co_await c->RoundTrip(std::move(req));
    bool retry = false;
    if (!r) {
      last = r.error();
      retry = !ctx->Done() && (IsTunnelDialError(last) || IsRetryableTunnelError(last) ||
                               last.Is(ErrDeadlineExceeded));
    } else {
      const int st = r->status;
      auto drained = co_await ReadReply(r->body, kReplyLimit);
      (void)drained;
      if (st == 200 || st == 403 || st == 404 || st == 410) {
        cancel();
        co_return Error{};
      }
      last = HTTPStatusError(st, r->statusText);
      retry = IsRetryableTunnelError(last);
    }
    if (!retry || attempt == 3) break;
    Error slept = co_await c->Sleep(ctx, delay);
    if (slept) {
      last = slept;
      break;
    }
    delay *= 2;
  }
  cancel();
  co_return last;
}

// ------------------------------------------------------------ connection

// The queued connection of one tunnel and its pull and push tasks. Every
// state change wakes all waiters; each looks again under the lock.
class TunnelConn final : public net::Conn {
 public:
  TunnelConn(asio::any_io_executor ex, std::shared_ptr<TunnelHTTPClient> client, bool owner, SessionInfo s,
             bool poll)
      : ex_(std::move(ex)), client_(std::move(client)), owner_(owner), s_(std::move(s)), poll_(poll) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TunnelConn() override { cancel_(); }

  void Start() {
    auto self = std::static_pointer_cast<TunnelConn>(shared_from_this());
    if (poll_) {
      runtime::Spawn(ex_, pollPull(self), "sudoku poll pull");
      runtime::Spawn(ex_, pollPush(self), "sudoku poll push");
    } else {
      runtime::Spawn(ex_, streamPull(self), "sudoku stream pull");
      runtime::Spawn(ex_, streamPush(self), "sudoku stream push");
    }
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (auto e = co_await readMu_.Lock()) co_return net::IoResult{0, e};
    runtime::AsyncLockGuard g(readMu_);
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (readOff_ == readBuf_.size() && !rx_.empty()) {
          readBuf_ = std::move(rx_.front());
          rx_.pop_front();
          readOff_ = 0;
          wakeLocked();
        }
        if (readOff_ < readBuf_.size()) {
          size_t n = std::min(b.size(), readBuf_.size() - readOff_);
          std::memcpy(b.data(), readBuf_.data() + readOff_, n);
          readOff_ += n;
          co_return net::IoResult{n, {}};
        }
        if (closed_) co_return net::IoResult{0, closeCodeLocked()};
        if (readEOF_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
        w = waiterLocked();
      }
      if (auto e = co_await w->Wait()) co_return net::IoResult{0, e};
    }
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return net::IoResult{};
    std::vector<uint8_t> copy(b.begin(), b.end());
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return net::IoResult{0, closeCodeLocked()};
        if (writeClosed_) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
        if (tx_.size() < kQueueCap) {
          tx_.push_back(std::move(copy));
          wakeLocked();
          co_return net::IoResult{b.size(), {}};
        }
        w = waiterLocked();
      }
      if (auto e = co_await w->Wait()) co_return net::IoResult{0, e};
    }
  }

  bool CanCloseWrite() const override { return true; }
  // The push task uploads what is queued, then half-closes the session.
  std::error_code CloseWrite() override {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    wakeLocked();
    return {};
  }

  std::error_code Close() override {
    Shutdown(Error(NetErrc::closed_pipe));
    return {};
  }

  // Closes with reason (the first one given is kept), aborts the requests
  // under way and ends the server session.
  void Shutdown(const Error& reason) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      closeErr_ = reason ? reason : Error(NetErrc::closed_pipe);
      wakeLocked();
    }
    cancel_();
    std::string q = s_.tokenQuery + "&close=1";
    runtime::Spawn(ex_, closeSession(client_, s_.pushPath, q, mode(), owner_), "sudoku tunnel close");
  }

  net::Address LocalAddr() const override { return net::Address::TCP(netip::AddrPort{}); }
  net::Address RemoteAddr() const override { return net::Address::TCP(netip::AddrPort{}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  asio::awaitable<Error> WaitReady(Context::Ptr ctx) {
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (pullReady_ && pushReady_) co_return Error{};
        if (closed_) co_return closeErr_;
        if (ctx && ctx->Done()) co_return ctx->Err();
        w = waiterLocked();
      }
      std::shared_ptr<Context::AfterFuncHandle> h;
      if (ctx && ctx->CanEnd()) h = ctx->AfterFunc(ex_, [w] { w->Wake(); });
      auto e = co_await w->Wait();
      if (h) h->Stop();
      if (e) co_return Error(e);
    }
  }

  std::string mode() const { return poll_ ? "poll" : "stream"; }

 private:
  std::shared_ptr<runtime::Waker> waiterLocked() {
    auto w = std::make_shared<runtime::Waker>(ex_);
    waiters_.push_back(w);
    return w;
  }
  void wakeLocked() {
    for (auto& w : waiters_) w->Wake();
    waiters_.clear();
  }
  std::error_code closeCodeLocked() const {
    auto c = closeErr_.Code();
    return c ? c : make_error_code(NetErrc::closed_pipe);
  }
  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void markPullReady() {
    std::lock_guard lk(mu_);
    pullReady_ = true;
    wakeLocked();
  }
  void markPushReady() {
    std::lock_guard lk(mu_);
    pushReady_ = true;
    wakeLocked();
  }
  void markReadEOF() {
    std::lock_guard lk(mu_);
    readEOF_ = true;
    wakeLocked();
  }

  // Waits d, or until the close: then its reason.
  asio::awaitable<Error> waitRetry(Ms d) {
    auto deadline = now() + d;
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return closeErr_;
        if (now() >= deadline) co_return Error{};
        w = waiterLocked();
      }
      co_await waitUntil(w, deadline);
    }
  }

  // Wakes w at deadline as well (no deadline: only a state change does).
  asio::awaitable<void> waitUntil(std::shared_ptr<runtime::Waker> w, std::optional<net::TimePoint> deadline) {
    if (deadline) {
      co_await client_->clock->WaitUntil(std::move(w), *deadline);
      co_return;
    }
    auto e = co_await w->Wait();
    (void)e;
  }
  net::TimePoint now() const { return client_->clock->Now(); }

  // Hands a downloaded block to the reader; false once closed.
  asio::awaitable<bool> pushRx(std::vector<uint8_t> block) {
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (rx_.size() < kQueueCap) {
          rx_.push_back(std::move(block));
          wakeLocked();
          co_return true;
        }
        w = waiterLocked();
      }
      co_await waitUntil(w, std::nullopt);
    }
  }

  httpclient::Request pullRequest(Context::Ptr ctx) const {
    return NewTunnelRequest(*client_, "GET", s_.pullPath, s_.tokenQuery, mode(), std::move(ctx));
  }

  static asio::awaitable<void> closeSession(std::shared_ptr<TunnelHTTPClient> c, std::string path, std::string query,
                                            std::string mode, bool owner) {
    Error e = co_await SendSessionControl(c, path, query, mode);
    (void)e;
    if (owner) c->Close();
  }

  static bool RetryStatus(int st) { return st == 408 || st == 429 || st >= 500; }

  // ---- stream mode

  static asio::awaitable<void> streamPull(std::shared_ptr<TunnelConn> self) {
    std::vector<uint8_t> b(32768);
    Ms delay = 10ms;
    for (;;) {
      if (self->isClosed()) co_return;
      auto [rctx, rcancel] = Context::WithCancel(self->ctx_);
      auto req = self->pullRequest(rctx);
      auto r = co_await self->client_->RoundTrip(std::move(req));
      if (!r) {
        rcancel();
        if (!IsTunnelDialError(r.error()) && !IsRetryableTunnelError(r.error())) {
          self->Shutdown(Error(NetErrc::closed_pipe));
          co_return;
        }
        self->client_->CloseIdle();
        Error w = co_await self->waitRetry(delay);
        if (w) co_return;
        delay = NextDelay(delay);
        continue;
      }
      const int st = r->status;
      httpclient::BodyPtr body = r->body;
      if (st == 200) {
        self->markPullReady();
        bool got = false;
        std::error_code rec;
        for (;;) {
          auto rr = co_await body->Read(b);
          if (rr.n > 0) {
            got = true;
            std::vector<uint8_t> block(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rr.n));
            bool ok = co_await self->pushRx(std::move(block));
            if (!ok) {
              body->Close();
              rcancel();
              co_return;
            }
          }
          if (rr.ec) {
            rec = rr.ec;
            break;
          }
        }
        httputils::HeaderMap trailer = body->Trailer();
        body->Close();
        rcancel();
        if (IsEOFCode(rec)) {
          if (trailer.Get("X-Sudoku-Stream-EOF") == "1") {
            self->markReadEOF();
            co_return;
          }
          if (!got) {
            Error w = co_await self->waitRetry(self->emptyPullWait_);
            if (w) co_return;
          }
          delay = 10ms;
          continue;
        }
        if (IsRetryableTunnelError(Error(rec))) {
          self->client_->CloseIdle();
          Error w = co_await self->waitRetry(10ms);
          if (w) co_return;
          delay = 20ms;
          continue;
        }
        self->Shutdown(Error(NetErrc::closed_pipe));
        co_return;
      }
      if (RetryStatus(st)) {
        auto drained = co_await ReadReply(body, kReplyLimit);
        (void)drained;
        rcancel();
        self->client_->CloseIdle();
        Error w = co_await self->waitRetry(10ms);
        if (w) co_return;
        delay = 20ms;
        continue;
      }
      body->Close();
      rcancel();
      self->Shutdown(Error(NetErrc::closed_pipe));
      co_return;
    }
  }

  enum class Event { kClosed, kItem, kWriteClosed, kTimer };

  // The next thing for the push task; deadline is when the gathered bytes
  // must go out (none while nothing is gathered).
  asio::awaitable<Event> nextPushEvent(std::optional<net::TimePoint> deadline, std::vector<uint8_t>& item,
                                       bool drainOnly) {
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Event::kClosed;
        if (!tx_.empty()) {
          item = std::move(tx_.front());
          tx_.pop_front();
          wakeLocked();
          co_return Event::kItem;
        }
        if (drainOnly || writeClosed_) co_return Event::kWriteClosed;
        if (deadline && now() >= *deadline) co_return Event::kTimer;
        w = waiterLocked();
      }
      co_await waitUntil(w, deadline);
    }
  }

  // One numbered upload, retried with the same number and body until it
  // passes, fails for good or the connection closes.
  asio::awaitable<Error> flush(std::vector<uint8_t>& buf) {
    if (buf.empty()) co_return Error{};
    const uint64_t seq = ++uploadSeq_;
    Ms delay = 10ms;
    for (;;) {
      Error e = co_await uploadOnce(seq, buf);
      if (!e) break;
      if (!IsTunnelDialError(e) && !IsRetryableTunnelError(e)) co_return e;
      Error w = co_await waitRetry(delay);
      if (w) co_return w;
      delay = std::min(delay * 2, Ms(250));
    }
    buf.clear();
    markPushReady();
    co_return Error{};
  }

  asio::awaitable<Error> uploadOnce(uint64_t seq, const std::vector<uint8_t>& body) {
    auto [rctx, rcancel] = Context::WithTimeout(ctx_, std::chrono::seconds(20), ex_);
    auto req = NewTunnelRequest(*client_, "POST", s_.pushPath, UploadQuery(s_.tokenQuery, seq), mode(), rctx);
    std::string ctype = "application/octet-stream";
    if (poll_) ctype = "text/plain";
    req.header.Set("Content-Type", ctype);
    req.bodyBytes = body;
    auto r = co_await client_->RoundTrip(std::move(req));
    if (!r) {
      rcancel();
      client_->CloseIdle();
      co_return r.error();
    }
    const int st = r->status;
    std::string statusText = r->statusText;
    auto drained = co_await ReadReply(r->body, kReplyLimit);
    (void)drained;
    rcancel();
    if (st == 200) co_return Error{};
    Error e = HTTPStatusError(st, statusText);
    if (IsRetryableTunnelError(e)) client_->CloseIdle();
    co_return e;
  }

  asio::awaitable<Error> sendFin() {
    std::string q = s_.tokenQuery + "&fin=1";
    std::string m = mode();
    co_return co_await SendSessionControl(client_, s_.pushPath, q, m);
  }

  // Sends buf; a failure ends the session, and the push with it.
  asio::awaitable<Error> flushOrEnd(std::vector<uint8_t>& buf) {
    Error e = co_await flush(buf);
    if (e) Shutdown(Error::Wrap("stream push flush failed", e));
    co_return e;
  }

  static asio::awaitable<void> streamPush(std::shared_ptr<TunnelConn> self) {
    std::vector<uint8_t> buf;
    std::optional<net::TimePoint> deadline;
    for (;;) {
      std::vector<uint8_t> item;
      Event ev = co_await self->nextPushEvent(deadline, item, false);
      if (ev == Event::kClosed) break;
      if (ev == Event::kTimer) {
        Error e = co_await self->flushOrEnd(buf);
        deadline.reset();
        if (e) break;
        continue;
      }
      if (ev == Event::kWriteClosed) {
        Error e = co_await self->flushOrEnd(buf);
        if (e) break;
        Error f = co_await self->sendFin();
        if (f) self->Shutdown(Error::Wrap("stream FIN failed", f));
        break;
      }
      if (buf.size() + item.size() > kStreamUploadMax) {
        Error e = co_await self->flushOrEnd(buf);
        if (e) break;
        deadline.reset();
      }
      if (buf.empty()) deadline = self->now() + Ms(5);
      buf.insert(buf.end(), item.begin(), item.end());
      if (buf.size() >= kStreamUploadMax) {
        Error e = co_await self->flushOrEnd(buf);
        deadline.reset();
        if (e) break;
      }
    }
  }

  // ---- poll mode

  static asio::awaitable<void> pollPull(std::shared_ptr<TunnelConn> self) {
    Ms delay = 10ms;
    std::vector<uint8_t> b(32768);
    for (;;) {
      if (self->isClosed()) co_return;
      auto req = self->pullRequest(self->ctx_);
      auto r = co_await self->client_->RoundTrip(std::move(req));
      bool retry = false;
      if (!r) {
        if (!IsTunnelDialError(r.error()) && !IsRetryableTunnelError(r.error())) {
          self->Shutdown(Error::Wrap("poll pull request failed", r.error()));
          co_return;
        }
        retry = true;
      } else if (r->status == 200) {
        self->markPullReady();
        httpclient::BodyPtr body = r->body;
        std::string line;
        Error fatal;
        std::error_code rec;
        bool stop = false;
        for (;;) {
          auto rr = co_await body->Read(b);
          size_t i = 0;
          while (i < rr.n && !stop) {
            auto* nl = static_cast<uint8_t*>(std::memchr(b.data() + i, '\n', rr.n - i));
            size_t end = nl ? static_cast<size_t>(nl - b.data()) : rr.n;
            line.append(reinterpret_cast<const char*>(b.data() + i), end - i);
            i = end;
            if (line.size() + (nl ? 1 : 0) > kPollLineMax) {
              fatal = Error::Wrap("poll pull scan failed", Error::New("bufio.Scanner: token too long"));
              stop = true;
              break;
            }
            if (!nl) break;
            i++;
            auto d = DecodePollLine(line);
            if (!d) {
              fatal = Error::Wrap("poll pull decode failed", d.error());
              stop = true;
              break;
            }
            if (!d->empty()) {
              std::vector<uint8_t> block = std::move(*d);
              bool ok = co_await self->pushRx(std::move(block));
              if (!ok) {
                body->Close();
                co_return;
              }
            }
            line.clear();
          }
          if (stop) break;
          if (rr.ec) {
            rec = rr.ec;
            break;
          }
        }
        if (fatal) {
          body->Close();
          self->Shutdown(fatal);
          co_return;
        }
        httputils::HeaderMap trailer = body->Trailer();
        body->Close();
        if (IsEOFCode(rec)) {
          if (trailer.Get("X-Sudoku-Stream-EOF") == "1") {
            self->markReadEOF();
            co_return;
          }
          delay = 10ms;
          continue;
        }
        if (!IsRetryableTunnelError(Error(rec))) {
          self->Shutdown(Error::Wrap("poll pull scan failed", Error(rec)));
          co_return;
        }
        retry = true;
      } else if (RetryStatus(r->status)) {
        auto drained = co_await ReadReply(r->body, kReplyLimit);
        (void)drained;
        retry = true;
      } else {
        r->body->Close();
        self->Shutdown(Error::New("poll pull bad status: " + r->statusText));
        co_return;
      }
      if (retry) {
        self->client_->CloseIdle();
        Error w = co_await self->waitRetry(delay);
        if (w) co_return;
        delay = NextDelay(delay);
      }
    }
  }

  // Appends item as base64 lines of at most 16384 bytes each, flushing
  // first whenever a line would break the limits of one upload.
  asio::awaitable<Error> pollAppend(std::vector<uint8_t>& body, size_t& pending, const std::vector<uint8_t>& item) {
    for (size_t off = 0; off < item.size(); off += kPollPiece) {
      const size_t n = std::min(kPollPiece, item.size() - off);
      const size_t e = (n + 2) / 3 * 4;
      if (pending + n > kPollPendingMax || body.size() + e + 1 > kPollBodyMax) {
        Error f = co_await flush(body);
        if (f) co_return f;
        pending = 0;
      }
      std::string line = base64::Encode(std::span<const uint8_t>(item.data() + off, n));
      body.insert(body.end(), line.begin(), line.end());
      body.push_back('\n');
      pending += n;
    }
    co_return Error{};
  }

  static asio::awaitable<void> pollPush(std::shared_ptr<TunnelConn> self) {
    std::vector<uint8_t> body;
    size_t pending = 0;
    std::optional<net::TimePoint> deadline;
    for (;;) {
      std::vector<uint8_t> item;
      Event ev = co_await self->nextPushEvent(deadline, item, false);
      if (ev == Event::kClosed) break;
      Error e;
      bool last = false;
      if (ev == Event::kTimer) {
        e = co_await self->flush(body);
        pending = 0;
        deadline.reset();
      } else if (ev == Event::kWriteClosed) {
        e = co_await self->flush(body);
        if (!e) {
          Error f = co_await self->sendFin();
          if (f) self->Shutdown(Error::Wrap("poll FIN failed", f));
          break;
        }
        last = true;
      } else {
        if (body.empty()) deadline = self->now() + Ms(5);
        e = co_await self->pollAppend(body, pending, item);
        if (!e && pending >= kPollPendingMax) {
          e = co_await self->flush(body);
          pending = 0;
          deadline.reset();
        }
      }
      if (e) {
        self->Shutdown(Error::Wrap("poll push flush failed", e));
        break;
      }
      if (last) break;
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<TunnelHTTPClient> client_;
  bool owner_;
  SessionInfo s_;
  bool poll_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  Ms emptyPullWait_{25};
  std::atomic<uint64_t> uploadSeq_{0};

  runtime::AsyncMutex readMu_;
  std::mutex mu_;
  std::list<std::shared_ptr<runtime::Waker>> waiters_;
  std::deque<std::vector<uint8_t>> rx_, tx_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  bool closed_ = false, writeClosed_ = false, readEOF_ = false;
  bool pullReady_ = false, pushReady_ = false;
  Error closeErr_;
};

// What the user holds: dropping it closes the tunnel, whose tasks hold the
// connection itself.
class TunnelHandle final : public net::WrapperConnT<net::Conn, TunnelConn> {
 public:
  explicit TunnelHandle(std::shared_ptr<TunnelConn> c) : WrapperConnT(std::move(c)) {}
  ~TunnelHandle() override { conn_->Close(); }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  net::ConnPtr NetConn() const override { return conn_; }
  const std::shared_ptr<TunnelConn>& Tunnel() const { return conn_; }
};

asio::awaitable<Result<net::ConnPtr>> DialMode(Context::Ptr ctx, std::shared_ptr<TunnelHTTPClient> c, bool owner,
                                               bool poll, TunnelDialOptions o) {
  std::string mode = "stream";
  if (poll) mode = "poll";
  // A shared client prepares connections for the session's first
  // requests; a one-off one has none to share them with.
  int prepare = 3;
  if (owner) prepare = 0;
  auto s = co_await Authorize(ctx, c, mode, o, prepare);
  if (!s) {
    if (owner) c->Close();
    co_return s.error();
  }
  auto ex = co_await asio::this_coro::executor;
  auto tc = std::make_shared<TunnelConn>(ex, c, owner, std::move(*s), poll);
  tc->Start();
  net::ConnPtr handle = std::make_shared<TunnelHandle>(tc);
  net::ConnPtr out = handle;
  const auto& early = o.EarlyHandshake;
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto w = early->WrapConn(handle);
    if (!w) {
      tc->Shutdown(Error(NetErrc::closed_pipe));
      co_return w.error();
    }
    if (*w) out = *w;
  } else if (o.Upgrade) {
    auto u = co_await o.Upgrade(handle);
    if (!u) {
      tc->Shutdown(Error(NetErrc::closed_pipe));
      co_return u.error();
    }
    if (*u) out = *u;
  }
  co_return out;
}

asio::awaitable<Result<net::ConnPtr>> DialOneOff(Context::Ptr ctx, std::string serverAddress, bool poll,
                                                 TunnelDialOptions o) {
  auto c = TunnelHTTPClient::New(serverAddress, o.TLSEnabled, o.HostOverride, o.DialContext, o.TLS, o.Clock);
  if (!c) co_return c.error();
  co_return co_await DialMode(std::move(ctx), *c, true, poll, std::move(o));
}

// auto: stream under the probe context (the caller's when it has a
// deadline, else 20 s), then poll under the caller's.
asio::awaitable<Result<net::ConnPtr>> DialAuto(Context::Ptr ctx, std::shared_ptr<TunnelHTTPClient> shared,
                                               std::string serverAddress, TunnelDialOptions o) {
  Context::Ptr probe = ctx;
  Context::CancelFunc cancel = [] {};
  if (!ctx->Deadline()) {
    auto [p, c] = Context::WithTimeout(ctx, std::chrono::seconds(20));
    probe = p;
    cancel = c;
  }
  Result<net::ConnPtr> st = Error::New("unset");
  if (shared) {
    st = co_await DialMode(probe, shared, false, false, o);
  } else {
    st = co_await DialOneOff(probe, serverAddress, false, o);
  }
  cancel();
  if (st) co_return st;
  Result<net::ConnPtr> pl = Error::New("unset");
  if (shared) {
    pl = co_await DialMode(ctx, shared, false, true, o);
  } else {
    pl = co_await DialOneOff(ctx, serverAddress, true, o);
  }
  if (pl) co_return pl;
  co_return Error::WithCause("auto tunnel failed: stream: " + st.error().Message() + "; poll: " +
                                 pl.error().Message(),
                             pl.error());
}

}  // namespace

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view serverAddress, bool tls,
                                                        std::string_view hostOverride, TunnelDialFunc dial,
                                                        TunnelTLSFunc tlsDial, std::shared_ptr<TunnelClock> clock) {
  auto c = TunnelHTTPClient::New(serverAddress, tls, hostOverride, std::move(dial), std::move(tlsDial),
                                 std::move(clock));
  if (!c) return c.error();
  auto t = std::make_shared<TunnelClient>();
  t->client = *c;
  return t;
}

std::shared_ptr<TunnelClient> TunnelClient::NewOnTransport(HTTPDialTarget target, httpclient::RoundTripperPtr rt,
                                                           std::shared_ptr<TunnelClock> clock) {
  auto c = std::make_shared<TunnelHTTPClient>();
  c->target = std::move(target);
  c->rt = std::move(rt);
  if (clock) c->clock = std::move(clock);
  auto t = std::make_shared<TunnelClient>();
  t->client = c;
  return t;
}

asio::awaitable<Result<net::ConnPtr>> TunnelClient::DialTunnel(Context::Ptr ctx, TunnelDialOptions o) {
  if (!client) co_return Error::New("nil tunnel client");
  if (!ctx) ctx = Context::Background();
  std::string mode = NormalizeTunnelMode(o.Mode);
  if (mode == "ws") co_return Error::New("ws mode does not support TunnelClient reuse");
  if (mode == "stream") co_return co_await DialMode(ctx, client, false, false, std::move(o));
  if (mode == "poll") co_return co_await DialMode(ctx, client, false, true, std::move(o));
  if (mode == "auto") co_return co_await DialAuto(ctx, client, "", std::move(o));
  co_return Error::New("legacy mode does not use http tunnel");
}

void TunnelClient::CloseIdleConnections() {
  if (client) client->CloseIdle();
}

void TunnelClient::Close() {
  if (client) client->Close();
}

asio::awaitable<Result<net::ConnPtr>> DialTunnel(Context::Ptr ctx, std::string serverAddress, TunnelDialOptions o) {
  if (!ctx) ctx = Context::Background();
  std::string mode = NormalizeTunnelMode(o.Mode);
  if (mode == "stream") co_return co_await DialOneOff(ctx, serverAddress, false, std::move(o));
  if (mode == "poll") co_return co_await DialOneOff(ctx, serverAddress, true, std::move(o));
  if (mode == "auto") co_return co_await DialAuto(ctx, nullptr, serverAddress, std::move(o));
  if (mode == "ws") co_return Error::New("ws mode is dialled on its own connection");
  co_return Error::New("legacy mode does not use http tunnel");
}

asio::awaitable<Error> WaitTunnelReady(net::ConnPtr c, Context::Ptr ctx) {
  auto h = net::FindUpstream<TunnelHandle>(c);
  if (!h) co_return Error{};
  co_return co_await h->Tunnel()->WaitReady(std::move(ctx));
}

}  // namespace veltrane::sudoku::httpmask
