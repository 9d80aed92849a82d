#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/own_conn.h"
#include "core/transport/jls/internal.h"
#include "core/transport/jls/jls.h"


#include <boost/asio/bind_cancellation_slot.hpp>

#include <mutex>

namespace veltrane::transport::jls {
namespace {

class ShortWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "jls"; }
  std::string message(int) const override { return "short write"; }
};
std::error_code ShortWrite() {
  static const ShortWriteCategory c;
  return {1, c};
}

// The accepted stream while the handshake runs: every byte read is kept
// for a fallback relay, and whether anything went out.
class HandshakeRecorderConn final : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await conn_->Read(b);
    if (recording_) buffer_.insert(buffer_.end(), b.begin(), b.begin() + long(r.n));
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await conn_->Write(b);
    if (recording_ && r.n > 0) wrote_ = true;
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return !recording_; }
  bool WriterReplaceable() const override { return !recording_; }

  void Stop() { recording_ = false; }
  bool Wrote() const { return wrote_; }
  std::vector<uint8_t> Take() { return std::move(buffer_); }

 private:
  std::vector<uint8_t> buffer_;
  bool recording_ = true;
  bool wrote_ = false;
};

// The TLS connection of a JLS user.
class JLSConn final : public net::WrapperConn {
 public:
  JLSConn(net::ConnPtr c, std::string user) : WrapperConnT(std::move(c)), user_(std::move(user)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

class RateLimitedConn final : public net::WrapperConn {
 public:
  RateLimitedConn(net::ConnPtr c, uint64_t rate, BitRateLimiter::Clock now)
      : WrapperConnT(std::move(c)), read_(rate, now), write_(rate, now), burst_(burstFor(rate)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await conn_->Read(b.first(std::min(b.size(), burst_)));
    if (r.n == 0) co_return r;
    Error err = co_await read_.WaitN(ctx_, r.n);
    if (r.ec) co_return r;
    co_return net::IoResult{r.n, err ? err.Code() ? err.Code() : make_error_code(NetErrc::closed) : std::error_code{}};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      const size_t n = std::min(burst_, b.size() - done);
      if (Error err = co_await write_.WaitN(ctx_, n))
        co_return net::IoResult{done, err.Code() ? err.Code() : make_error_code(NetErrc::closed)};
      auto r = co_await conn_->Write(b.subspan(done, n));
      done += r.n;
      if (r.ec) co_return net::IoResult{done, r.ec};
      if (r.n < n) co_return net::IoResult{done, ShortWrite()};
    }
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::error_code Close() override {
    cancel_();
    return conn_->Close();
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override {
    if (conn_->CanCloseWrite()) return conn_->CloseWrite();
    return Close();
  }

 private:
  BitRateLimiter read_, write_;
  size_t burst_;
  Context::Ptr ctx_;
  std::function<void()> cancel_;
};

asio::awaitable<Result<net::ConnPtr>> relayFallback(Context::Ptr ctx, net::ConnPtr client, std::vector<uint8_t> recorded,
                                                    const ServerConfig& cfg) {
  auto target = co_await cfg.Dial(ctx, cfg.Dest);
  if (!target) co_return target.error();
  // The real site's session from here: no handshake deadline of ours.
  client->SetDeadline(net::kNoDeadline);
  auto held = buf::Buffer::NewSize(recorded.size());
  held.Write(recorded);
  net::ConnPtr cached = net::NewCachedConn(std::move(client), std::move(held));
  Error err = co_await net::RelayContext(std::move(ctx), cached, newRateLimitedConn(*target, cfg.RateLimit));
  if (err) co_return err;
  co_return Error::New("jls: connection relayed to fallback");
}

// The server's side of the authenticator: the name must match, the users
// are tried in order, and the ServerHello random is sealed for the one
// found.
struct Check {
  std::shared_ptr<const ServerConfig> cfg;
  std::optional<Config> user;
};

tls::own::HelloOptions ServerHooks(std::shared_ptr<Check> check) {
  tls::own::HelloOptions o;
  o.CheckClientHello = [check](std::span<const uint8_t> hello, const std::string& name) -> Error {
    auto u = checkClientHello(check->cfg->Users, check->cfg->RequiredServerName, hello, name);
    if (!u) return u.error();
    check->user = *u;
    return {};
  };
  o.SealServerHello = [check](tls::own::Bytes& sh) -> Error {
    if (!check->user) return ErrJLSAuthFailed;
    return sealServerHello(*check->user, sh);
  };
  return o;
}

asio::awaitable<Result<net::ConnPtr>> DefaultServer(Context::Ptr ctx, net::ConnPtr conn,
                                                    std::shared_ptr<const ServerConfig> cfg) {
  if (!cfg || !cfg->TLSConfig) co_return Error::New("jls: nil server config");
  auto rec = std::make_shared<HandshakeRecorderConn>(conn);
  auto check = std::make_shared<Check>();
  check->cfg = cfg;
  auto tlsConn = tls::own::Conn::Server(rec, std::make_shared<tls::Config>(*cfg->TLSConfig), ServerHooks(check));
  Error err = co_await tlsConn->HandshakeContext(ctx);
  rec->Stop();
  if (err) {
    // A client that ran out of time (a silent one too) is not handed to
    // the real site: its deadline ends it as on any other inbound.
    if (rec->Wrote() || IsTimeoutCode(err.Code())) co_return err;
    co_return co_await relayFallback(std::move(ctx), conn, rec->Take(), *cfg);
  }
  rec->Take();
  if (!check->user) co_return ErrJLSAuthFailed;
  co_return net::ConnPtr(std::make_shared<JLSConn>(tlsConn, check->user->Username));
}

struct ServerHook {
  std::mutex mu;
  ServerFn fn;
};
ServerHook& SH() {
  static ServerHook h;
  return h;
}

}  // namespace

Result<Config> checkClientHello(const std::vector<Config>& users, const std::string& requiredName,
                                std::span<const uint8_t> hello, const std::string& name) {
  if (name != requiredName) return ErrJLSAuthFailed;
  auto auth = authData(hello, 1);
  if (!auth) return auth.error();
  for (const auto& u : users)
    if (jlsCheckFakeRandom(u, hello.subspan(6, 32), *auth)) return u;
  return ErrJLSAuthFailed;
}

Error sealServerHello(const Config& user, std::vector<uint8_t>& sh) { return jlsSealRandom(user, sh, 2); }

Result<std::shared_ptr<tls::Config>> selfSignedConfig(std::vector<std::string> alpn) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Error::Wrap("jls: generate TLS certificate", pair.error());
  auto cert = tls::X509KeyPair(pair->CertificatePEM, pair->PrivateKeyPEM);
  if (!cert) return Error::Wrap("jls: parse TLS certificate", cert.error());
  auto t = std::make_shared<tls::Config>();
  t->Certificates = {*cert};
  t->NextProtos = std::move(alpn);
  t->MinVersion = tls::VersionTLS13;
  t->SessionTicketsDisabled = true;
  t->Time = [] { return ca::Now(); };
  return t;
}

BitRateLimiter::BitRateLimiter(uint64_t rateBps, Clock now) : rateBps_(rateBps ? rateBps : 1), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::chrono::nanoseconds BitRateLimiter::reserveN(std::chrono::steady_clock::time_point now, uint64_t n) {
  std::lock_guard lock(mu_);
  const uint64_t cost = n * 8'000'000'000ULL / rateBps_;
  auto start = next_ >= now ? next_ : now;
  next_ = start + std::chrono::nanoseconds(cost);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(start - now);
}

asio::awaitable<Error> BitRateLimiter::WaitN(Context::Ptr ctx, uint64_t n) {
  auto wait = reserveN(now_(), n);
  if (wait.count() <= 0) co_return Error();
  if (ctx->Done()) co_return ctx->Err();
  auto ex = co_await asio::this_coro::executor;
  CancelOnDone guard(ctx, ex);
  asio::steady_timer t(ex, wait);
  auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(guard.slot(), use_nothrow));
  if (ec) co_return ctx->Done() ? ctx->Err() : Error(make_error_code(NetErrc::closed));
  co_return Error();
}

size_t burstFor(uint64_t rateBps) {
  uint64_t b = rateBps / 800;
  if (b == 0) b = 1;
  if (b > 65536) b = 65536;
  return size_t(b);
}

net::ConnPtr newRateLimitedConn(net::ConnPtr conn, uint64_t rateBps, BitRateLimiter::Clock now) {
  if (rateBps == 0) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), rateBps, std::move(now));
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c) {
  if (c.Dest.empty()) return Error::New("jls: dest is required");
  std::string_view host, port;
  std::string split;
  if (!netip::SplitHostPort(c.Dest, host, port, &split))
    return Error::WithCause("jls: invalid dest address: " + split, Error::New(split));
  if (c.Users.empty()) return Error::New("jls: at least one user is required");
  for (const auto& u : c.Users) {
    if (u.Username.empty()) return Error::New("jls: username is required");
    if (u.Password.empty()) return Error::New("jls: password is required");
  }
  if (!c.Dial) return Error::New("jls: dial context is required");
  if (c.ALPN.empty()) c.ALPN = {"h2", "http/1.1"};
  auto t = selfSignedConfig(c.ALPN);
  if (!t) return t.error();
  c.TLSConfig = std::move(*t);
  c.RequiredServerName = c.SNI.empty() ? std::string(host) : c.SNI;
  return std::make_shared<const ServerConfig>(std::move(c));
}

void SetServer(ServerFn fn) {
  std::lock_guard lock(SH().mu);
  SH().fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg) {
  ServerFn fn;
  {
    std::lock_guard lock(SH().mu);
    fn = SH().fn;
  }
  if (fn) co_return co_await fn(std::move(ctx), std::move(conn), std::move(cfg));
  co_return co_await DefaultServer(std::move(ctx), std::move(conn), std::move(cfg));
}

std::pair<std::string, bool> UserFromConn(const net::ConnPtr& c) {
  auto j = net::FindUpstream<JLSConn>(c);
  if (!j || j->user().empty()) return {"", false};
  return {j->user(), true};
}

}  // namespace veltrane::transport::jls
