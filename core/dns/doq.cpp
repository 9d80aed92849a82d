#include "core/dns/doq.h"

#include "core/common/netip/netip.h"
#include "core/component/ca/ca.h"
#include "core/component/quictls/quictls.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/wait.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace veltrane::dns {

namespace {
constexpr size_t kMaxMsg = 65535;
// How long a quiet connection's peer has to answer a PING.
constexpr std::chrono::milliseconds kAliveWait{1000};

// The packer stops at 65535 bytes; the length a message would have is the
// header and questions plus each record packed beside them alone (exact
// when records compress only against the question, as queries do).
std::optional<size_t> oversizeLength(const dnsmsg::Msg& q) {
  dnsmsg::Msg base = q;
  base.Answer.clear();
  base.Authority.clear();
  base.Additional.clear();
  auto b = dnsmsg::Pack(base);
  if (!b) return std::nullopt;
  size_t total = b->size();
  for (const auto* sec : {&q.Answer, &q.Authority, &q.Additional}) {
    for (const auto& rr : *sec) {
      dnsmsg::Msg one = base;
      one.Additional.push_back(rr);
      auto p = dnsmsg::Pack(one);
      if (!p) return std::nullopt;
      total += p->size() - b->size();
    }
  }
  if (total <= kMaxMsg) return std::nullopt;
  return total;
}

quic::Config NewQUICConfig() {
  quic::Config c;
  c.keepAlivePeriod = std::chrono::seconds(20);
  c.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  return c;
}
}  // namespace

bool isQUICRetryError(const Error& err) { return quic::IsRetryError(err); }

dnsOverQUIC::dnsOverQUIC(std::string addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : quicConfig_(NewQUICConfig()),
      addr_(std::move(addr)),
      dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      skipCertVerify_(ParamTrue(params, "skip-cert-verify")) {
  if (auto it = params.find("name-cert-verify"); it != params.end()) nameCertVerify_ = it->second;
}

dnsOverQUIC::~dnsOverQUIC() { Close(); }

std::shared_ptr<dnsOverQUIC> newDoQ(std::string addr, resolver::ResolverPtr r,
                                    const std::map<std::string, std::string>& params,
                                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<dnsOverQUIC>(std::move(addr), std::move(r), params, std::move(proxyAdapter),
                                       std::move(proxyName));
}

quic::ConnectionPtr dnsOverQUIC::current() const {
  std::lock_guard lk(connMu_);
  return conn_;
}

quic::Config dnsOverQUIC::getQUICConfig() const {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverQUIC::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
}

void dnsOverQUIC::ResetConnection() { closeConnWithError({}, nullptr); }

Error dnsOverQUIC::Close() {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(connMu_);
    c = std::move(conn_);
  }
  if (c) return c->CloseWithError(0, "");
  return {};
}

void dnsOverQUIC::closeConnWithError(const Error& err, const quic::ConnectionPtr& used) {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(connMu_);
    c = used ? used : conn_;
    if (c && conn_ == c) conn_ = nullptr;
  }
  if (!c) return;
  if (err && err.Is(quic::Errc::zero_rtt_rejected)) resetQUICConfig();
  // DOQ_INTERNAL_ERROR after a failure, DOQ_NO_ERROR otherwise.
  if (auto e = c->CloseWithError(err ? 1 : 0, "")) log::Errorln("failed to close the conn: {}", e);
}

asio::awaitable<Result<dnsmsg::Msg>> dnsOverQUIC::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  dnsmsg::Msg q = m;
  const uint16_t id = q.Id;
  q.Id = 0;
  bool hasConnection;
  {
    std::lock_guard lk(connMu_);
    hasConnection = conn_ != nullptr;
  }
  quic::ConnectionPtr used;
  auto r = co_await exchangeQUIC(ctx, q, used);
  for (int retries = 0; !r && hasConnection && isQUICRetryError(r.error()) && !ctx->Done() && retries < 2; retries++) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", r.error());
    closeConnWithError(r.error(), used);
    used = nullptr;
    r = co_await exchangeQUIC(ctx, q, used);
  }
  if (!r) {
    closeConnWithError(r.error(), used);
    co_return r.error();
  }
  r->Id = id;
  co_return r;
}

asio::awaitable<Result<dnsmsg::Msg>> dnsOverQUIC::exchangeQUIC(Context::Ptr ctx, const dnsmsg::Msg& q,
                                                               quic::ConnectionPtr& used) {
  // Two length bytes and the largest message: one buffer for the query and
  // the reply.
  std::vector<uint8_t> buf(2 + kMaxMsg + 1);
  auto n = dnsmsg::PackInto(q, std::span(buf).subspan(2));
  if (!n) {
    if (auto len = oversizeLength(q)) co_return Error::Format("DNS message is too large: {} > {}", *len, kMaxMsg);
    co_return Error::Wrap("failed to pack DNS message for DoQ", n.error());
  }
  if (*n > kMaxMsg) co_return Error::Format("DNS message is too large: {} > {}", *n, kMaxMsg);
  buf[0] = static_cast<uint8_t>(*n >> 8);
  buf[1] = static_cast<uint8_t>(*n);

  auto conn = co_await getConnection(ctx, true);
  if (!conn) co_return conn.error();
  used = *conn;
  auto stream = co_await openStream(ctx, *conn);
  if (!stream) co_return stream.error();
  used = *conn;
  auto s = *stream;
  // The end of the caller's context makes pending reads and writes fail at
  // once.
  auto ex = co_await asio::this_coro::executor;
  auto stop = ctx->AfterFunc(ex, [s] { s->SetDeadline(net::Clock::now()); });
  struct Unarm {
    std::shared_ptr<Context::AfterFuncHandle> h;
    quic::StreamPtr s;
    ~Unarm() {
      h->Stop();
      s->Close();
    }
  } unarm{stop, s};

  auto w = co_await s->Write(std::span(buf).first(2 + *n));
  if (w.ec) co_return Error::Wrap("failed to write to a QUIC stream", Error(w.ec));
  s->CloseWrite();
  // An upstream that restarted knows nothing of this connection and may
  // never answer on it: a quiet connection is checked beside the query, and
  // a dead one ends (a retry error) in time for the retry on a new one
  // within the query's own time.
  auto c = *conn;
  const auto wait = std::max<std::chrono::milliseconds>(
      kAliveWait, std::chrono::duration_cast<std::chrono::milliseconds>(4 * c->Stats().smoothedRTT));
  asio::co_spawn(
      c->GetExecutor(),
      [c, wait]() -> asio::awaitable<void> { (void)co_await c->CheckAlive(quic::Connection::kReuseQuiet, wait); },
      asio::detached);

  co_return co_await readDoQReply(*s, buf, addr_);
}

asio::awaitable<Result<dnsmsg::Msg>> readDoQReply(net::Conn& s, std::span<uint8_t> buf, const std::string& addr) {
  uint8_t lb[2];
  if (auto ec = co_await net::ReadFull(s, lb))
    co_return Error::Wrap(fmt::format("reading response length from {}", addr), Error(ec));
  size_t len = static_cast<size_t>(lb[0]) << 8 | lb[1];
  if (len == 0) co_return Error::Format("received empty response from {}", addr);
  if (len > buf.size()) co_return Error::Format("reading response from {}: short buffer", addr);
  if (auto ec = co_await net::ReadFull(s, buf.first(len)))
    co_return Error::Wrap(fmt::format("reading response from {}", addr), Error(ec));
  auto reply = dnsmsg::Unpack(buf.first(len));
  if (!reply) co_return Error::Wrap(fmt::format("unpacking response from {}", addr), reply.error());
  co_return std::move(*reply);
}

asio::awaitable<Result<quic::ConnectionPtr>> dnsOverQUIC::getConnection(Context::Ptr ctx, bool reuse) {
  quic::ConnectionPtr stale;
  {
    std::lock_guard lk(connMu_);
    if (conn_ && reuse) co_return conn_;
    if (conn_) stale = conn_;
  }
  if (stale) stale->CloseWithError(0, "");
  if (auto ec = co_await openMu_.Lock()) co_return Error(ec);
  net::AsyncLockGuard g(openMu_);
  {
    std::lock_guard lk(connMu_);
    if (reuse && conn_) co_return conn_;
  }
  auto c = co_await openConnection(ctx);
  if (!c) co_return c.error();
  std::lock_guard lk(connMu_);
  conn_ = *c;
  co_return *c;
}

asio::awaitable<Result<quic::StreamPtr>> dnsOverQUIC::openStream(Context::Ptr ctx, quic::ConnectionPtr& conn) {
  auto s = co_await conn->OpenStream(true);
  if (s) co_return s;
  auto fresh = co_await getConnection(ctx, false);
  if (!fresh) co_return fresh.error();
  conn = *fresh;
  co_return co_await conn->OpenStream(true);
}

asio::awaitable<Result<quic::ConnectionPtr>> dnsOverQUIC::openConnection(Context::Ptr ctx) {
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) co_return Error::Wrap("failed to open a QUIC connection", probe.error());
  std::string remoteText = (*probe)->RemoteAddr().String();
  (*probe)->Close();
  std::string_view ipText, portText;
  if (!netip::SplitHostPort(remoteText, ipText, portText)) co_return Error::Format("address {}: missing port in address", remoteText);
  auto ip = netip::IPAddr::Parse(ipText);
  if (!ip) co_return Error::Format("address {}: not an IP address", remoteText);
  uint16_t port = 0;
  std::from_chars(portText.data(), portText.data() + portText.size(), port);
  auto remote = net::Address::UDP({*ip, port});

  auto pc = co_await dialer_->ListenPacket(ctx, "udp", remote.String());
  if (!pc) co_return pc.error();
  std::string host, p;
  SplitAddr(addr_, host, p);
  if (host.empty() && p.empty()) {
    (*pc)->Close();
    co_return Error::Format("address {}: missing port in address", addr_);
  }
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = host;
  cfg->InsecureSkipVerify = skipCertVerify_;
  cfg->NextProtos = {"doq"};
  cfg->SessionTicketsDisabled = false;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.NameCertVerify = nameCertVerify_;
  auto full = ca::GetTLSConfig(std::move(opt));
  if (!full) {
    (*pc)->Close();
    co_return full.error();
  }
  auto tlsSettings = quictls::FromTLSConfig(**full);
  if (!tlsSettings) {
    (*pc)->Close();
    co_return tlsSettings.error();
  }
  tlsSettings->sessionCache = sessions_;
  // The dial ends with the caller's context: closing the socket fails it.
  auto ex = co_await asio::this_coro::executor;
  auto sock = *pc;
  auto stop = ctx->AfterFunc(ex, [sock] { sock->Close(); });
  auto c = co_await quic::Dial(sock, remote, std::move(*tlsSettings), getQUICConfig(), {});
  stop->Stop();
  if (!c) {
    sock->Close();
    co_return Error::Wrap(fmt::format("opening quic connection to {}", addr_), c.error());
  }
  co_return *c;
}

}  // namespace veltrane::dns
