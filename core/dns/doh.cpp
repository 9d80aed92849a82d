#include "core/dns/doh.h"
#include "core/common/base64/base64.h"
#include "core/dns/wait.h"

#include "core/component/resolver/resolver.h"

#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/ca/ca.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/dns/doq.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kClientTimeout = 5s;
constexpr auto kLockWaitLimit = 30s;

constexpr auto kTLSHandshakeTimeout = 10s;

const Error ErrNoHTTP12 = Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
const Error ErrNoH3 = Error::New("HTTP3 support is not enabled");
const Error ErrTLSFaster = Error::New("TLS was faster than QUIC, prefer it");

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool IsContextEnd(const Error& e) { return e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled); }

// Time-outs of any layer (the client's limit, dials, reads, a context's
// deadline) and QUIC closes a fresh connection may cure are worth another
// try on a fresh client.
bool shouldRetry(const Error& e) { return e.IsTimeout() || isQUICRetryError(e); }

quic::Config NewQUICConfig() {
  quic::Config c;
  c.keepAlivePeriod = 20s;
  c.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  c.allow0RTT = true;  // requests go as early data when a session allows it
  return c;
}

quic::Config CurrentQUICConfig(quicConfigState& q) {
  std::lock_guard lk(q.guard);
  return q.config;
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  return textfmt::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since));
}

// One QUIC connection to addr (an IP and port) over a socket of the DNS
// dialer that the connection owns; the context's end fails the dial.
asio::awaitable<Result<quic::ConnectionPtr>> dialQuic(Context::Ptr ctx, DNSDialerPtr dialer, std::string addr,
                                                      std::string host, quic::TLSSettings tls, quic::Config cfg) {
  std::string_view ipText, portText;
  if (!netip::SplitHostPort(addr, ipText, portText)) co_return Error::Format("address {}: missing port in address", addr);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size())
    co_return Error::Format("strconv.ParseUint: parsing {}: invalid syntax", textfmt::Quote(portText));
  auto ip = netip::IPAddr::Parse(ipText);
  if (!ip) co_return Error::Format("address {}: not an IP address", addr);
  auto remote = net::Address::UDP({*ip, port});
  auto pc = co_await dialer->ListenPacket(ctx, "udp", remote.String());
  if (!pc) co_return pc.error();
  tls.serverName = std::move(host);
  auto ex = co_await asio::this_coro::executor;
  auto sock = *pc;
  auto stop = ctx->AfterFunc(ex, [sock] { sock->Close(); });
  quic::DialOptions opt;
  opt.early = true;
  auto c = co_await quic::Dial(sock, remote, std::move(tls), std::move(cfg), opt);
  stop->Stop();
  if (!c) {
    sock->Close();
    co_return c.error();
  }
  co_return *c;
}

}  // namespace

// --- http3Transport ----------------------------------------------------------

asio::awaitable<Result<http::Response>> http3Transport::RoundTrip(Context::Ptr ctx, http::Request req) {
  std::shared_ptr<http3::Transport> base;
  {
    std::shared_lock lk(mu);
    if (closed) co_return Error(make_error_code(NetErrc::closed));
    base = baseTransport;
  }
  http3::RequestHead h;
  h.method = std::string(http3::kMethodGet0RTT);
  h.scheme = req.scheme;
  h.authority = req.authority;
  h.path = req.target;
  for (auto& [n, v] : req.headers) h.headers.push_back({n, v});
  http3::RoundTripOptions cached;
  cached.onlyCachedConn = true;
  auto s = co_await base->Open(ctx, h, false, cached);
  if (!s && s.error().Is(http3::ErrNoCachedConn)) s = co_await base->Open(ctx, h, false);
  if (!s) co_return ctx->Done() ? ctx->Err() : s.error();
  auto st = *s;
  // The context's end cancels the request.
  auto ex = co_await asio::this_coro::executor;
  auto stop = ctx->AfterFunc(ex, [st] { st->Cancel(0x10c); });  // H3_REQUEST_CANCELLED
  struct Unarm {
    std::shared_ptr<Context::AfterFuncHandle> h;
    http3::StreamPtr s;
    ~Unarm() {
      h->Stop();
      s->Close();
    }
  } unarm{stop, st};
  auto head = co_await st->Response();
  if (!head) co_return ctx->Done() ? ctx->Err() : head.error();
  http::Response out;
  out.status = head->status;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await st->Read(b);
    if (out.body.size() + r.n > http::kMaxBody) co_return http::ErrBodyTooLarge;
    out.body.insert(out.body.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec == make_error_code(NetErrc::eof)) break;
    if (r.ec) co_return ctx->Done() ? ctx->Err() : Error(r.ec);
  }
  co_return out;
}

Error http3Transport::Close() {
  std::unique_lock lk(mu);
  closed = true;
  return baseTransport->Close();
}

void http3Transport::CloseIdleConnections() {
  std::shared_lock lk(mu);
  baseTransport->CloseIdleConnections();
}

// --- dnsOverHTTPS --------------------------------------------------------------



dnsOverHTTPS::dnsOverHTTPS(std::string url, resolver::ResolverPtr r, bool preferH3,
                           const std::map<std::string, std::string>& params,
                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : httpVersions_{"http/1.1", "h2"},
      dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      skipCertVerify_(ParamTrue(params, "skip-cert-verify")) {
  quic_ = std::make_shared<quicConfigState>();
  quic_->config = NewQUICConfig();
  if (auto it = params.find("name-cert-verify"); it != params.end()) nameCertVerify_ = it->second;
  if (preferH3) httpVersions_.push_back("h3");
  if (ParamTrue(params, "h3")) httpVersions_ = {"h3"};

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // Never echo the text: it may hold a password.
    urlErr_ = Error::New("invalid DNS over HTTPS URL");
    addr_ = "https://<invalid url>";
    return;
  }
  boost::urls::url u(*parsed);
  scheme_ = std::string(u.scheme());
  authority_ = std::string(u.encoded_host_and_port());
  std::string host(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host_ = std::move(host);
  port_ = std::string(u.port());
  if (port_.empty()) port_ = scheme_ == "http" ? "80" : "443";
  path_ = std::string(u.encoded_path());
  if (path_.empty()) path_ = "/";
  if (u.has_userinfo()) {
    // Sent as basic authentication, as HTTP clients do with a URL's user.
    std::string cred = std::string(u.user()) + ":" + std::string(u.password());
    basicAuth_ = "Basic " + base64::Encode(cred);
  }
  if (u.has_password()) u.set_password("xxxxx");
  addr_ = std::string(u.buffer());
}

dnsOverHTTPS::~dnsOverHTTPS() { Close(); }

std::shared_ptr<dnsOverHTTPS> newDoHClient(std::string url, resolver::ResolverPtr r, bool preferH3,
                                           const std::map<std::string, std::string>& params,
                                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                           std::string proxyName) {
  return std::make_shared<dnsOverHTTPS>(std::move(url), std::move(r), preferH3, params, std::move(proxyAdapter),
                                        std::move(proxyName));
}

std::shared_ptr<http::Transport> dnsOverHTTPS::currentTransport() {
  std::lock_guard lk(clientPtrMu_);
  return client_ ? client_->transport : nullptr;
}

std::shared_ptr<http3Transport> dnsOverHTTPS::currentH3Transport() {
  std::lock_guard lk(clientPtrMu_);
  return client_ ? client_->h3 : nullptr;
}

quic::Config dnsOverHTTPS::getQUICConfig() { return CurrentQUICConfig(*quic_); }

void dnsOverHTTPS::resetQUICConfig() {
  std::lock_guard lk(quic_->guard);
  quic::Config c = quic_->config;
  c.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  quic_->config = std::move(c);
}

Error dnsOverHTTPS::closeClient(httpClient& c) {
  if (c.transport) c.transport->CloseIdleConnections();
  if (c.h3) {
    c.h3->CloseIdleConnections();
    return c.h3->Close();
  }
  return {};
}

void dnsOverHTTPS::ResetConnection() {
  ClientPtr c;
  {
    std::lock_guard lk(clientPtrMu_);
    c = std::move(client_);
  }
  if (c) closeClient(*c);
}

Error dnsOverHTTPS::Close() {
  ClientPtr c;
  {
    std::lock_guard lk(clientPtrMu_);
    c = client_;
  }
  if (!c) return {};
  return closeClient(*c);
}

asio::awaitable<Result<std::string>> dnsOverHTTPS::probeH3(Context::Ptr ctx, std::shared_ptr<const tls::Config> tlsCfg) {
  const std::string hostPort = netip::JoinHostPort(host_, port_);
  auto probe = co_await dialer_->DialContext(ctx, "udp", hostPort);
  if (!probe) co_return Error::Wrap("failed to dial", probe.error());
  std::string addr = (*probe)->RemoteAddr().String();
  (*probe)->Close();
  if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) co_return addr;

  // The probes check the chain as configured, without the hooks and
  // without resuming a session.
  auto copy = std::make_shared<tls::Config>(*tlsCfg);
  copy->ClientSessionCache = nullptr;
  copy->VerifyPeerCertificate = nullptr;
  copy->VerifyConnection = nullptr;
  copy->ServerName = host_;
  auto qtls = quictls::FromTLSConfig(*copy);
  if (!qtls) co_return qtls.error();
  qtls->alpn = {"h3"};
  qtls->sessionCache = nullptr;

  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    int first = -1;  // 0 QUIC, 1 TLS
    Error err;
    void Deliver(int who, Error e) {
      if (first >= 0) return;  // the later result is dropped
      first = who;
      err = std::move(e);
      wake.cancel();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  auto dialer = dialer_;
  auto cfg = getQUICConfig();
  std::string host = host_;
  std::string shown = addr_;
  asio::co_spawn(
      ex,
      [race, ctx, dialer, addr, host, shown, qtls = std::move(*qtls), cfg]() mutable -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        auto c = co_await dialQuic(ctx, dialer, addr, host, std::move(qtls), std::move(cfg));
        if (!c) {
          race->Deliver(0, Error::Wrap(fmt::format("opening QUIC connection to {}", shown), c.error()));
          co_return;
        }
        (*c)->CloseWithError(0, "");
        race->Deliver(0, {});
        log::Debugln("elapsed on establishing a QUIC connection: {}", Elapsed(start));
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [race, ctx, dialer, hostPort, copy]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        auto raw = co_await dialer->DialContext(ctx, "tcp", hostPort);
        if (!raw) {
          race->Deliver(1, Error::Wrap("opening TLS connection", raw.error()));
          co_return;
        }
        auto [hctx, hcancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
        auto t = co_await tls::DialContext(hctx, *raw, copy);
        hcancel();
        if (!t) {
          (*raw)->Close();
          race->Deliver(1, Error::Wrap("opening TLS connection", t.error()));
          co_return;
        }
        (*t)->Close();
        race->Deliver(1, {});
        log::Debugln("elapsed on establishing a TLS connection: {}", Elapsed(start));
      },
      asio::detached);
  while (race->first < 0) {
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (race->first == 0) {
    if (race->err) co_return race->err;
    co_return addr;
  }
  if (race->err) {
    log::Debugln("probing TLS: {}", race->err);
    co_return addr;
  }
  co_return ErrTLSFaster;
}

asio::awaitable<Result<std::shared_ptr<http3Transport>>> dnsOverHTTPS::createTransportH3(
    Context::Ptr ctx, std::shared_ptr<const tls::Config> tlsCfg) {
  if (!Has(httpVersions_, "h3")) co_return ErrNoH3;
  auto addr = co_await probeH3(ctx, tlsCfg);
  if (!addr) co_return addr.error();
  auto qtls = quictls::FromTLSConfig(*tlsCfg);
  if (!qtls) co_return qtls.error();
  qtls->alpn = {"h3"};
  qtls->sessionCache = sessions_;
  // The address the probe found, not the one the HTTP/3 layer names.
  http3::DialFunc dial = [dialer = dialer_, addr = *addr, host = host_, qtls = std::move(*qtls),
                          q = quic_](Context::Ptr c) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    co_return co_await dialQuic(std::move(c), dialer, addr, host, qtls, CurrentQUICConfig(*q));
  };
  co_return std::make_shared<http3Transport>(std::make_shared<http3::Transport>(std::move(dial)));
}

asio::awaitable<Result<dnsOverHTTPS::ClientPtr>> dnsOverHTTPS::createTransport(Context::Ptr ctx) {
  if (urlErr_) co_return urlErr_;
  auto c = std::make_shared<httpClient>();
  http::TransportOptions o;
  o.dialer = dialer_;
  o.address = netip::JoinHostPort(host_, port_);
  if (scheme_ == "http") {
    c->transport = std::make_shared<http::Transport>(std::move(o));
    co_return c;
  }

  auto cfg = std::make_shared<tls::Config>();
  cfg->MinVersion = tls::VersionTLS12;
  cfg->SessionTicketsDisabled = false;
  cfg->InsecureSkipVerify = skipCertVerify_;
  cfg->ServerName = host_;
  cfg->NextProtos = httpVersions_;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.NameCertVerify = nameCertVerify_;
  auto full = ca::GetTLSConfig(std::move(opt));
  if (!full) co_return full.error();

  Error h3err;
  if (Has(httpVersions_, "h3")) {
    auto h3 = co_await createTransportH3(ctx, *full);
    if (h3) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      c->h3 = std::move(*h3);
      co_return c;
    }
    h3err = h3.error();
  }
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string h3why = "<nil>";
  if (h3err) h3why = h3err.Message();
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3why);
  if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) co_return ErrNoHTTP12;
  o.tls = *full;
  c->transport = std::make_shared<http::Transport>(std::move(o));
  co_return c;
}

asio::awaitable<Result<dnsOverHTTPS::ClientPtr>> dnsOverHTTPS::createClient(Context::Ptr ctx) {
  auto t = co_await createTransport(ctx);
  if (!t) co_return Error::Wrap(fmt::format("[{}] initializing http transport", addr_), t.error());
  co_return *t;
}

asio::awaitable<Result<std::pair<dnsOverHTTPS::ClientPtr, bool>>> dnsOverHTTPS::getClient(Context::Ptr ctx) {
  using Out = Result<std::pair<ClientPtr, bool>>;
  auto start = std::chrono::steady_clock::now();
  if (auto ec = co_await clientMu_.Lock()) co_return Out(Error(ec));
  net::AsyncLockGuard g(clientMu_);
  {
    std::lock_guard lk(clientPtrMu_);
    if (client_) co_return Out(std::pair<ClientPtr, bool>(client_, true));
  }
  auto waited = std::chrono::steady_clock::now() - start;
  if (waited > kLockWaitLimit) co_return Out(Error::New(fmt::format("timeout exceeded: {}", Elapsed(start))));
  log::Debugln("creating a new http client");
  auto c = co_await createClient(ctx);
  {
    std::lock_guard lk(clientPtrMu_);
    client_ = c ? *c : nullptr;
  }
  if (!c) co_return Out(c.error());
  co_return Out(std::pair<ClientPtr, bool>(*c, false));
}

asio::awaitable<Result<dnsOverHTTPS::ClientPtr>> dnsOverHTTPS::resetClient(Context::Ptr ctx, Error cause) {
  if (auto ec = co_await clientMu_.Lock()) co_return Error(ec);
  net::AsyncLockGuard g(clientMu_);
  if (cause.Is(quic::Errc::zero_rtt_rejected)) resetQUICConfig();
  ClientPtr old;
  {
    std::lock_guard lk(clientPtrMu_);
    old = std::move(client_);
  }
  if (old) {
    if (Error e = closeClient(*old)) log::Warnln("warning: failed to close the old http client: {}", e);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  auto c = co_await createClient(ctx);
  {
    std::lock_guard lk(clientPtrMu_);
    client_ = c ? *c : nullptr;
  }
  co_return c;
}

asio::awaitable<Result<dnsmsg::Msg>> dnsOverHTTPS::exchangeHTTPS(Context::Ptr ctx, ClientPtr c,
                                                                 const dnsmsg::Msg& q) {
  auto packed = dnsmsg::Pack(q);
  if (!packed) co_return Error::Wrap("packing message", packed.error());
  http::Request req;
  req.scheme = scheme_;
  req.authority = authority_;
  req.target = path_ + "?dns=" + base64::Encode(*packed, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  req.headers.emplace_back("accept", "application/dns-message");
  if (!basicAuth_.empty()) req.headers.emplace_back("authorization", basicAuth_);

  auto [rctx, cancel] = Context::WithTimeout(ctx, kClientTimeout);
  // No conditional over the two round trips: g++ 12 frees the
  // conditional's temporary wrongly in a coroutine (every DoH exchange
  // crashed in the Release build).
  std::optional<Result<http::Response>> got;
  if (c->h3) {
    auto r = co_await c->h3->RoundTrip(rctx, std::move(req));
    got.emplace(std::move(r));
  } else {
    auto r = co_await c->transport->RoundTrip(rctx, std::move(req));
    got.emplace(std::move(r));
  }
  auto& resp = *got;
  const bool ownLimit = rctx->Done() && !ctx->Done();
  cancel();
  if (!resp) {
    Error err = resp.error();
    if (ownLimit && IsContextEnd(err)) {
      err = Error::WithCause("context deadline exceeded (Client.Timeout exceeded)", Error(NetErrc::timeout));
    }
    if (err.Is(http::ErrBodyTooLarge)) co_return Error::Wrap(fmt::format("reading {}", addr_), err);
    co_return Error::Wrap(fmt::format("requesting {}", addr_), err);
  }
  if (resp->status != 200) {
    co_return Error::New(fmt::format("expected status {}, got {} from {}", 200, resp->status, addr_));
  }
  auto reply = dnsmsg::Unpack(resp->body);
  if (!reply) {
    // Whatever came back goes into a log line: escaped, and no more than a glance.
    constexpr size_t kShown = 256;
    size_t n = std::min(resp->body.size(), kShown);
    std::string body = textfmt::Quote(std::string_view(reinterpret_cast<const char*>(resp->body.data()), n));
    if (resp->body.size() > kShown) body += "...";
    co_return Error::Wrap(fmt::format("unpacking response from {}: body is {}", addr_, body), reply.error());
  }
  if (reply->Id != 0) co_return dnsmsg::ErrIdMismatch;
  co_return reply;
}

asio::awaitable<Result<dnsmsg::Msg>> dnsOverHTTPS::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  // RFC 8484 4.1: id 0 keeps the request cacheable; the caller gets its own back.
  dnsmsg::Msg q = m.Copy();
  const uint16_t id = q.Id;
  q.Id = 0;

  auto got = co_await getClient(ctx);
  if (!got) co_return Error::Wrap("failed to init http client", got.error());
  auto [c, cached] = *got;
  auto r = co_await exchangeHTTPS(ctx, c, q);
  for (int retried = 0; cached && !r && shouldRetry(r.error()) && retried < 2; ++retried) {
    auto fresh = co_await resetClient(ctx, r.error());
    if (!fresh) co_return Error::Wrap("failed to reset http client", fresh.error());
    c = *fresh;
    r = co_await exchangeHTTPS(ctx, c, q);
  }
  if (!r && !IsContextEnd(r.error())) {
    auto fresh = co_await resetClient(ctx, r.error());
    std::string resErr = "<nil>";  // no conditional over strings, as above
    if (!fresh) resErr = fresh.error().Message();
    co_return Error::WithCause(fmt::format("{} (resErr:{})", r.error().Message(), resErr), r.error());
  }
  if (r) r->Id = id;
  co_return r;
}

}  // namespace veltrane::dns
