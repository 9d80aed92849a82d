#include "core/dns/doh.h"
#include "core/common/base64/base64.h"
#include "core/dns/wait.h"

#include "core/component/resolver/resolver.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/config.h"
#include "core/log/log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kClientTimeout = 5s;
constexpr auto kLockWaitLimit = 30s;

const Error ErrNoHTTP12 = Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
const Error ErrQUICUnavailable = Error::New("HTTP/3 is not supported: this build has no QUIC");

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool IsContextEnd(const Error& e) { return e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled); }

// Time-outs of any layer (the client's limit, dials, reads, a context's
// deadline) are worth another try on a fresh client.
bool shouldRetry(const Error& e) { return e.IsTimeout(); }


}  // namespace



dnsOverHTTPS::dnsOverHTTPS(std::string url, resolver::ResolverPtr r, bool preferH3,
                           const std::map<std::string, std::string>& params,
                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : httpVersions_{"http/1.1", "h2"},
      dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      skipCertVerify_(ParamTrue(params, "skip-cert-verify")) {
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
  std::lock_guard lk(clientMu_);
  return client_ ? client_->transport : nullptr;
}

Error dnsOverHTTPS::closeClient(httpClient& c) {
  if (c.transport) c.transport->CloseIdleConnections();
  return {};
}

void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lk(clientMu_);
  if (client_) closeClient(*client_);
  client_.reset();
}

Error dnsOverHTTPS::Close() {
  std::lock_guard lk(clientMu_);
  if (!client_) return {};
  return closeClient(*client_);
}

Result<std::shared_ptr<http::Transport>> dnsOverHTTPS::createTransport(const Context::Ptr&) {
  if (urlErr_) return urlErr_;
  http::TransportOptions o;
  o.dialer = dialer_;
  o.address = netip::JoinHostPort(host_, port_);
  if (scheme_ == "http") return std::make_shared<http::Transport>(std::move(o));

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
  if (!full) return full.error();

  Error h3err;
  if (Has(httpVersions_, "h3")) {
    h3err = ErrQUICUnavailable;
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3err ? h3err.Message() : "<nil>");
  if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) return ErrNoHTTP12;
  o.tls = *full;
  return std::make_shared<http::Transport>(std::move(o));
}

Result<dnsOverHTTPS::ClientPtr> dnsOverHTTPS::createClient(const Context::Ptr& ctx) {
  auto t = createTransport(ctx);
  if (!t) return Error::Wrap(fmt::format("[{}] initializing http transport", addr_), t.error());
  auto c = std::make_shared<httpClient>();
  c->transport = std::move(*t);
  return c;
}

Result<std::pair<dnsOverHTTPS::ClientPtr, bool>> dnsOverHTTPS::getClient(const Context::Ptr& ctx) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lk(clientMu_);
  if (client_) return std::pair<ClientPtr, bool>(client_, true);
  auto waited = std::chrono::steady_clock::now() - start;
  if (waited > kLockWaitLimit) {
    return Error::New(fmt::format("timeout exceeded: {}",
                                  textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited))));
  }
  log::Debugln("creating a new http client");
  auto c = createClient(ctx);
  client_ = c ? *c : nullptr;
  if (!c) return c.error();
  return std::pair<ClientPtr, bool>(*c, false);
}

Result<dnsOverHTTPS::ClientPtr> dnsOverHTTPS::resetClient(const Context::Ptr& ctx, const Error& cause) {
  std::lock_guard lk(clientMu_);
  if (client_) {
    if (Error e = closeClient(*client_)) log::Warnln("warning: failed to close the old http client: {}", e);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  auto c = createClient(ctx);
  client_ = c ? *c : nullptr;
  return c;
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
  auto resp = co_await c->transport->RoundTrip(rctx, std::move(req));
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

  auto got = getClient(ctx);
  if (!got) co_return Error::Wrap("failed to init http client", got.error());
  auto [c, cached] = *got;
  auto r = co_await exchangeHTTPS(ctx, c, q);
  for (int retried = 0; cached && !r && shouldRetry(r.error()) && retried < 2; ++retried) {
    auto fresh = resetClient(ctx, r.error());
    if (!fresh) co_return Error::Wrap("failed to reset http client", fresh.error());
    c = *fresh;
    r = co_await exchangeHTTPS(ctx, c, q);
  }
  if (!r && !IsContextEnd(r.error())) {
    auto fresh = resetClient(ctx, r.error());
    co_return Error::WithCause(
        fmt::format("{} (resErr:{})", r.error().Message(), fresh ? std::string("<nil>") : fresh.error().Message()),
        r.error());
  }
  if (r) r->Id = id;
  co_return r;
}

}  // namespace veltrane::dns
