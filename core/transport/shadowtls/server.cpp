#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/net/sync.h"
#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <variant>

namespace veltrane::transport::shadowtls {
namespace {

const Error& ErrRelayedToFallback() {
  static const Error e = Error::New("shadow-tls: connection relayed to fallback");
  return e;
}

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// The connection a version 3 user authenticated on.
class AuthenticatedConn final : public net::WrapperConn {
 public:
  AuthenticatedConn(net::ConnPtr c, std::string user) : WrapperConnT(std::move(c)), user_(std::move(user)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

// The outcomes of the relay's tasks in the order they end; there is room
// for every outcome, so no task waits on reporting.
template <typename T>
class Outcomes {
 public:
  explicit Outcomes(const asio::any_io_executor& ex) : waker_(std::make_shared<net::Waker>(ex)) {}
  void Push(T v) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(v));
    }
    waker_->Wake();
  }
  asio::awaitable<T> Pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!q_.empty()) {
          T v = std::move(q_.front());
          q_.pop_front();
          co_return v;
        }
      }
      // A cancelled wait still waits for the tasks: they own nothing of
      // ours, but Server returns only once they have ended.
      if (auto awaited = co_await waker_->Wait()) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> q_;
  std::shared_ptr<net::Waker> waker_;
};

asio::awaitable<Result<net::ConnPtr>> Dial(const HandshakeTarget& t, Context::Ptr ctx) {
  if (!t.Usable()) co_return Error::New("shadow-tls: missing handshake information");
  co_return co_await t.Dial(std::move(ctx), t.Server);
}

asio::awaitable<Error> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto r = co_await c.Write(b);
  co_return Error(r.ec);
}

// ---- version 1 ----

asio::awaitable<Error> copyUntilHandshakeFinished(net::ConnPtr dst, net::ConnPtr src) {
  bool ccs = false;
  for (;;) {
    auto rec = co_await readFrame(*src);
    if (!rec) co_return rec.error();
    if (Error err = co_await WriteAll(*dst, *rec)) co_return err;
    const uint8_t type = (*rec)[0];
    if (type == kHandshake) {
      if (ccs) co_return Error();
    } else if (type == kChangeCipherSpec) {
      if (ccs) co_return Error();
      ccs = true;
    } else {
      co_return Error(UnexpectedRecordType(type));
    }
  }
}

asio::awaitable<void> CopyTask(std::shared_ptr<Outcomes<Error>> out, net::ConnPtr dst, net::ConnPtr src) {
  Error err = co_await copyUntilHandshakeFinished(std::move(dst), std::move(src));
  out->Push(std::move(err));
}

asio::awaitable<Error> relayHandshake(net::ConnPtr client, net::ConnPtr target) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outcomes<Error>>(ex);
  asio::co_spawn(ex, CopyTask(out, target, client), asio::detached);
  asio::co_spawn(ex, CopyTask(out, client, target), asio::detached);
  Error first = co_await out->Pop();
  if (first) {
    client->SetDeadline(net::Clock::now());
    target->Close();
  }
  Error second = co_await out->Pop();
  co_return first ? first : second;
}

asio::awaitable<Result<net::ConnPtr>> serverV1(const ServerConfig& cfg, Context::Ptr ctx, net::ConnPtr client) {
  auto target = co_await Dial(cfg.Handshake, ctx);
  if (!target) co_return Error::Wrap("shadow-tls: dial handshake server", target.error());
  Error err = co_await relayHandshake(client, *target);
  (*target)->Close();
  if (err) co_return Error::Wrap("shadow-tls: relay handshake", err);
  log::Debugln("[ShadowTLS] handshake finished");
  co_return client;
}

// ---- version 2 ----

struct Fallback {};
using V2Outcome = std::variant<Bytes, Fallback, Error>;

asio::awaitable<V2Outcome> copyUntilHandshakeFinishedV2(net::ConnPtr dst, net::ConnPtr src,
                                                        std::shared_ptr<HashWriteConn> hash, int limit) {
  int count = 0;
  for (;;) {
    auto rec = co_await readFrame(*src);
    if (!rec) co_return rec.error();
    const Bytes& r = *rec;
    if (r[0] == kApplicationData) {
      auto sums = hash->sums();
      if (sums.hasContent && r.size() >= kHeaderLen + kHashLen) {
        if (sums.current && CRYPTO_memcmp(r.data() + kHeaderLen, sums.current->data(), kHashLen) == 0) {
          log::Debugln("[ShadowTLS] match current hashcode");
          co_return Bytes(r.begin() + kHeaderLen + kHashLen, r.end());
        }
        if (sums.last.size() == kHashLen && CRYPTO_memcmp(r.data() + kHeaderLen, sums.last.data(), kHashLen) == 0) {
          log::Debugln("[ShadowTLS] match last hashcode");
          co_return Bytes(r.begin() + kHeaderLen + kHashLen, r.end());
        }
      }
      log::Debugln("[ShadowTLS] hashcode mismatch");
      ++count;
    }
    if (Error err = co_await WriteAll(*dst, r)) co_return err;
    if (count > limit) co_return Fallback{};
  }
}

struct Direction {
  char which;  // 'A' target to client, 'B' client to target
  std::error_code ec;
};

asio::awaitable<void> PlainCopyTask(std::shared_ptr<Outcomes<Direction>> out, char which, net::ConnPtr dst,
                                    net::ConnPtr src) {
  auto r = co_await net::Copy(std::move(dst), std::move(src));
  out->Push(Direction{which, r.ec});
}

void finishCopyDirection(const net::ConnPtr& dst, const net::ConnPtr& src, const std::error_code& ec) {
  if (ec) {
    dst->Close();
    src->Close();
  } else {
    net::CloseWriteChain(dst);
  }
}

Error joinCopyErrors(const std::vector<std::error_code>& outcomes) {
  std::vector<Error> keep;
  for (const auto& ec : outcomes) {
    if (!ec || IsEOFCode(ec) || ec == make_error_code(NetErrc::closed) || IsTimeoutCode(ec)) continue;
    Error e(ec);
    if (e.Message().find("use of closed network connection") != std::string::npos) continue;
    keep.push_back(std::move(e));
  }
  if (keep.empty()) return {};
  if (keep.size() == 1) return keep[0];
  return Error::Join(keep);
}

asio::awaitable<Result<net::ConnPtr>> serverV2(const ServerConfig& cfg, Context::Ptr ctx, net::ConnPtr client) {
  auto first = co_await readFrame(*client);
  if (!first) co_return Error::Wrap("shadow-tls: read client handshake", first.error());
  auto target = co_await Dial(selectHandshake(cfg, *first), ctx);
  if (!target) co_return Error::Wrap("shadow-tls: dial handshake server", target.error());
  net::ConnPtr t = *target;
  auto hash = std::make_shared<HashWriteConn>(client, Mac(cfg.Password));
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outcomes<Direction>>(ex);
  asio::co_spawn(ex, PlainCopyTask(out, 'A', hash, t), asio::detached);
  auto held = buf::Buffer::NewSize(first->size());
  held.Write(*first);
  net::ConnPtr cached = net::NewCachedConn(client, std::move(held));
  V2Outcome o = co_await copyUntilHandshakeFinishedV2(t, cached, hash, 2);
  if (auto* payload = std::get_if<Bytes>(&o)) {
    log::Debugln("[ShadowTLS] handshake finished");
    t->Close();
    co_await out->Pop();
    auto rest = buf::Buffer::NewSize(payload->size());
    rest.Write(*payload);
    co_return net::ConnPtr(net::NewCachedConn(std::make_shared<ShadowConn>(client), std::move(rest)));
  }
  if (auto* err = std::get_if<Error>(&o)) {
    t->Close();
    co_await out->Pop();
    co_return *err;
  }
  log::Warnln("[ShadowTLS] fallback connection");
  client->SetDeadline(net::kNoDeadline);
  hash->Fallback();
  asio::co_spawn(ex, PlainCopyTask(out, 'B', t, cached), asio::detached);
  std::error_code up, down;
  for (int i = 0; i < 2; ++i) {
    Direction d = co_await out->Pop();
    (d.which == 'A' ? down : up) = d.ec;
    if (i == 0) {
      if (d.which == 'A') finishCopyDirection(client, t, d.ec);
      else finishCopyDirection(t, client, d.ec);
    }
  }
  t->Close();
  client->Close();
  Error err = joinCopyErrors({up, down});
  co_return err ? err : ErrRelayedToFallback();
}

// ---- version 3 ----

Result<const User*> verifyClientHello(std::span<const uint8_t> r, const std::vector<User>& users) {
  if (r.size() < 76) return Error(NetErrc::unexpected_eof);
  if (r[0] != kHandshake || r[5] != 1) return Error::New("shadow-tls: unexpected ClientHello record");
  if (r[43] != 32) return Error::New("shadow-tls: unexpected session ID length");
  auto h = r.subspan(kHeaderLen);
  for (const auto& u : users) {
    auto tag = sessionIDTag(u.Password, h, r.subspan(44, 32));
    if (CRYPTO_memcmp(tag.data(), r.data() + 72, 4) == 0) return &u;
  }
  return Error::New("shadow-tls: ClientHello HMAC mismatch");
}

struct V3Result {
  Bytes request;
  bool client = false;
  Error err;
};

asio::awaitable<V3Result> copyByFrameUntilHMACMatches(net::ConnPtr client, net::ConnPtr target,
                                                      std::shared_ptr<Mac> chain, std::array<uint8_t, 32> sr) {
  for (;;) {
    auto rec = co_await readFrame(*client);
    if (!rec) co_return V3Result{{}, true, Error::Wrap("shadow-tls: read client record", rec.error())};
    const Bytes& r = *rec;
    if (r[0] == kApplicationData && r.size() > kTaggedHeaderLen) {
      auto body = std::span<const uint8_t>(r).subspan(kTaggedHeaderLen);
      hmacReset(*chain, sr, 'C');
      chain->Update(body);
      auto sum = chain->Sum();
      if (CRYPTO_memcmp(sum.data(), r.data() + kHeaderLen, kTagLen) == 0) {
        hmacReset(*chain, sr, 'C');
        chain->Update(body);
        chain->Update(std::span<const uint8_t>(r).subspan(kHeaderLen, kTagLen));
        co_return V3Result{Bytes(body.begin(), body.end()), true, {}};
      }
    }
    if (Error err = co_await WriteAll(*target, r))
      co_return V3Result{{}, true, Error::Wrap("shadow-tls: write client record", err)};
  }
}

asio::awaitable<V3Result> copyByFrameWithModification(net::ConnPtr target, net::ConnPtr client, std::string password,
                                                      std::array<uint8_t, 32> sr, std::shared_ptr<Mac> randomMac) {
  const auto key = kdf(password, sr);
  Bytes out;
  for (;;) {
    auto rec = co_await readFrame(*target);
    if (!rec) co_return V3Result{{}, false, Error::Wrap("shadow-tls: read server record", rec.error())};
    Bytes& r = *rec;
    if (r[0] != kApplicationData) {
      if (Error err = co_await WriteAll(*client, r))
        co_return V3Result{{}, false, Error::Wrap("shadow-tls: write server record", err)};
      continue;
    }
    auto body = std::span<uint8_t>(r).subspan(kHeaderLen);
    xorMask(body, key);
    randomMac->Update(body);
    auto sum = randomMac->Sum();
    const size_t len = body.size() + kTagLen;
    out.assign({r[0], r[1], r[2], uint8_t(len >> 8), uint8_t(len), sum[0], sum[1], sum[2], sum[3]});
    out.insert(out.end(), body.begin(), body.end());
    if (Error err = co_await WriteAll(*client, out))
      co_return V3Result{{}, false, Error::Wrap("shadow-tls: write modified server record", err)};
  }
}

asio::awaitable<void> ClientSideTask(std::shared_ptr<Outcomes<V3Result>> out, net::ConnPtr client,
                                     net::ConnPtr target, std::shared_ptr<Mac> chain, std::array<uint8_t, 32> sr) {
  V3Result r = co_await copyByFrameUntilHMACMatches(std::move(client), std::move(target), std::move(chain), sr);
  out->Push(std::move(r));
}

asio::awaitable<void> ServerSideTask(std::shared_ptr<Outcomes<V3Result>> out, net::ConnPtr target,
                                     net::ConnPtr client, std::string password, std::array<uint8_t, 32> sr,
                                     std::shared_ptr<Mac> randomMac) {
  V3Result r = co_await copyByFrameWithModification(std::move(target), std::move(client), std::move(password), sr,
                                                    std::move(randomMac));
  out->Push(std::move(r));
}

asio::awaitable<Result<Bytes>> relayV3Handshake(net::ConnPtr client, net::ConnPtr target, std::string password,
                                                std::array<uint8_t, 32> sr, std::shared_ptr<Mac> randomMac,
                                                std::shared_ptr<Mac> clientChain) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outcomes<V3Result>>(ex);
  asio::co_spawn(ex, ClientSideTask(out, client, target, clientChain, sr), asio::detached);
  asio::co_spawn(ex, ServerSideTask(out, target, client, std::move(password), sr, std::move(randomMac)),
                 asio::detached);
  V3Result first = co_await out->Pop();
  target->Close();
  if (first.client && !first.err) {
    co_await out->Pop();
    co_return std::move(first.request);
  }
  client->SetDeadline(net::Clock::now());
  V3Result second = co_await out->Pop();
  co_return first.err ? first.err : second.err;
}

asio::awaitable<Error> relayFallback(Context::Ptr ctx, net::ConnPtr client, const Bytes& first,
                                     const HandshakeTarget& target) {
  auto t = co_await Dial(target, ctx);
  if (!t) co_return Error::Wrap("shadow-tls: dial fallback server", t.error());
  // The real site's session from here: no handshake deadline of ours.
  client->SetDeadline(net::kNoDeadline);
  auto held = buf::Buffer::NewSize(first.size());
  held.Write(first);
  Error err = co_await net::RelayContext(std::move(ctx), net::NewCachedConn(client, std::move(held)), *t);
  co_return err ? err : ErrRelayedToFallback();
}

bool HasEntry(const ServerConfig& c, const std::string& name) {
  for (const auto& [n, t] : c.HandshakeForServerName)
    if (n == name) return true;
  return false;
}

struct V3Served {
  net::ConnPtr conn;
  std::string user;
};

asio::awaitable<Result<V3Served>> serverV3(const ServerConfig& cfg, Context::Ptr ctx, net::ConnPtr client) {
  auto first = co_await readFrame(*client);
  if (!first) co_return Error::Wrap("shadow-tls: read client handshake", first.error());
  auto name = extractServerName(*first);
  if (!name) co_return Error::Wrap("shadow-tls: extract server name", name.error());
  auto user = verifyClientHello(*first, cfg.Users);
  HandshakeTarget target = selectV3Handshake(cfg, *name, user.ok());
  // A stranger may not steer the server to hosts behind it: in mode 2 its
  // name is dialled only when it is a host name of public addresses.
  if (!user && cfg.Wildcard == WildcardSNI::kAll && !HasEntry(cfg, *name)) {
    bool allowed = !netip::IPAddr::Parse(*name).has_value();
    if (allowed && cfg.PublicHost) allowed = co_await cfg.PublicHost(*name);
    if (!allowed) target = cfg.Handshake;
  }
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: {}", user.error().Message());
    co_return co_await relayFallback(ctx, client, *first, target);
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  auto dialed = co_await Dial(target, ctx);
  if (!dialed) co_return Error::Wrap("shadow-tls: dial handshake server", dialed.error());
  net::ConnPtr t = *dialed;
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{t};
  if (Error err = co_await WriteAll(*t, *first)) co_return Error::Wrap("shadow-tls: write client handshake", err);
  auto hello = co_await readFrame(*t);
  if (!hello) co_return Error::Wrap("shadow-tls: read server handshake", hello.error());
  if (Error err = co_await WriteAll(*client, *hello)) co_return Error::Wrap("shadow-tls: write server handshake", err);
  auto sr = serverRandom(*hello);
  bool relay = false;
  if (!sr) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    relay = true;
  } else if (cfg.StrictMode && !isServerHelloSupportTLS13(*hello)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    relay = true;
  }
  if (relay) {
    client->SetDeadline(net::kNoDeadline);
    Error err = co_await net::RelayContext(ctx, client, t);
    co_return err ? err : ErrRelayedToFallback();
  }
  if (log::Level() == log::LogLevel::kDebug) {
    std::string hex;
    for (uint8_t b : *sr) hex += fmt::format("{:02x}", b);
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: {}", hex);
  }
  const std::string& pw = (*user)->Password;
  auto randomMac = std::make_shared<Mac>(pw);
  randomMac->Update(*sr);
  Mac serverChain(pw);
  hmacReset(serverChain, *sr, 'S');
  auto clientChain = std::make_shared<Mac>(pw);
  auto request = co_await relayV3Handshake(client, t, pw, *sr, randomMac, clientChain);
  if (!request) co_return Error::Wrap("shadow-tls: relay handshake", request.error());
  log::Debugln("[ShadowTLS] handshake relay finished");
  auto verified = std::make_shared<VerifiedConn>(client, std::move(serverChain), *clientChain, std::nullopt);
  auto held = buf::Buffer::NewSize(request->size());
  held.Write(*request);
  co_return V3Served{net::NewCachedConn(verified, std::move(held)), (*user)->Name};
}

// Wildcard mode 2: a name is dialled only when all its addresses are public.
asio::awaitable<bool> ResolvesPublic(std::string host) {
  auto ips = co_await resolver::LookupIPWithResolver(Context::Background(), host, resolver::GlobalResolver.Load());
  if (!ips || ips->empty()) co_return false;
  for (const auto& ip : *ips)
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsPrivate() || ip.IsUnspecified()) co_return false;
  co_return true;
}

asio::awaitable<Result<net::ConnPtr>> DefaultServer(Context::Ptr ctx, net::ConnPtr conn,
                                                    std::shared_ptr<const ServerConfig> cfg) {
  if (!conn || !cfg) co_return Error::New("shadow-tls: nil connection or server config");
  if (cfg->Version == 1) co_return co_await serverV1(*cfg, std::move(ctx), std::move(conn));
  if (cfg->Version == 2) co_return co_await serverV2(*cfg, std::move(ctx), std::move(conn));
  auto served = co_await serverV3(*cfg, std::move(ctx), std::move(conn));
  if (!served) co_return served.error();
  if (served->user.empty()) co_return served->conn;
  co_return net::ConnPtr(std::make_shared<AuthenticatedConn>(served->conn, served->user));
}

Result<std::shared_ptr<const ServerConfig>> DefaultServerConfig(ServerConfig c) {
  if (Error err = checkVersion(c.Version)) return err;
  if (c.Version == 3 && c.Users.empty()) return Error::New("shadow-tls: at least one user is required");
  const int mode = int(c.Wildcard);
  if (mode < 0 || mode > 2) return Error::New("shadow-tls: invalid wildcard SNI mode");
  if (!c.Handshake.Usable() && !(c.Version == 3 && mode != 0))
    return Error::New("shadow-tls: missing default handshake information");
  for (const auto& [name, t] : c.HandshakeForServerName)
    if (name.empty() || !t.Usable())
      return Error::Format("shadow-tls: invalid handshake for server name {}", textfmt::Quote(name));
  if (!c.PublicHost) c.PublicHost = ResolvesPublic;
  return std::make_shared<const ServerConfig>(std::move(c));
}

struct ServerHooks {
  std::mutex mu;
  ServerConfigFn config;
  ServerFn serve;
};
ServerHooks& Hooks() {
  static ServerHooks h;
  return h;
}

}  // namespace

void SetServer(ServerConfigFn config, ServerFn serve) {
  std::lock_guard lock(Hooks().mu);
  Hooks().config = std::move(config);
  Hooks().serve = std::move(serve);
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c) {
  ServerConfigFn fn;
  {
    std::lock_guard lock(Hooks().mu);
    fn = Hooks().config;
  }
  if (fn) return fn(std::move(c));
  return DefaultServerConfig(std::move(c));
}

asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg) {
  ServerFn fn;
  {
    std::lock_guard lock(Hooks().mu);
    fn = Hooks().serve;
  }
  if (fn) co_return co_await fn(std::move(ctx), std::move(conn), std::move(cfg));
  co_return co_await DefaultServer(std::move(ctx), std::move(conn), std::move(cfg));
}

std::pair<std::string, bool> UserFromConn(const net::ConnPtr& c) {
  auto a = net::FindUpstream<AuthenticatedConn>(c);
  if (!a) return {"", false};
  return {a->user(), true};
}

Result<std::string> parseServerNameExtension(std::span<const uint8_t> d) {
  if (d.size() < 2) return Error(NetErrc::unexpected_eof);
  const size_t list = Be16(d, 0);
  if (list > d.size() - 2) return Error(NetErrc::unexpected_eof);
  auto rest = d.subspan(2, list);
  while (rest.size() >= 3) {
    const uint8_t type = rest[0];
    const size_t len = Be16(rest, 1);
    rest = rest.subspan(3);
    if (len > rest.size()) return Error(NetErrc::unexpected_eof);
    if (type == 0 && len > 0) return std::string(reinterpret_cast<const char*>(rest.data()), len);
    rest = rest.subspan(len);
  }
  return Error::New("shadow-tls: ClientHello has no host name");
}

Result<std::string> extractServerName(std::span<const uint8_t> r) {
  if (r.size() < 9 || r[0] != kHandshake || r[5] != 1) return Error::New("shadow-tls: invalid ClientHello");
  const size_t hlen = size_t(r[6]) << 16 | size_t(r[7]) << 8 | r[8];
  if (hlen > r.size() - 9 || hlen < 35) return Error(NetErrc::unexpected_eof);
  auto b = r.subspan(9, hlen);
  size_t at = 34;
  auto need = [&](size_t n) { return at + n <= b.size(); };
  if (!need(1)) return Error(NetErrc::unexpected_eof);
  at += 1 + b[at];
  if (!need(2)) return Error(NetErrc::unexpected_eof);
  at += 2 + Be16(b, at);
  if (!need(1)) return Error(NetErrc::unexpected_eof);
  at += 1 + b[at];
  if (at > b.size()) return Error(NetErrc::unexpected_eof);
  if (at == b.size()) return Error::New("shadow-tls: ClientHello has no SNI");
  if (!need(2)) return Error(NetErrc::unexpected_eof);
  const size_t elen = Be16(b, at);
  at += 2;
  if (!need(elen)) return Error(NetErrc::unexpected_eof);
  auto ext = b.subspan(at, elen);
  while (ext.size() >= 4) {
    const uint16_t type = Be16(ext, 0);
    const size_t len = Be16(ext, 2);
    ext = ext.subspan(4);
    if (len > ext.size()) return Error(NetErrc::unexpected_eof);
    if (type == 0) return parseServerNameExtension(ext.first(len));
    ext = ext.subspan(len);
  }
  return Error::New("shadow-tls: ClientHello has no SNI");
}

const HandshakeTarget& selectHandshake(const ServerConfig& c, std::span<const uint8_t> clientHello) {
  auto name = extractServerName(clientHello);
  if (name)
    for (const auto& [n, t] : c.HandshakeForServerName)
      if (n == *name) return t;
  return c.Handshake;
}

HandshakeTarget selectV3Handshake(const ServerConfig& c, const std::string& name, bool authenticated) {
  for (const auto& [n, t] : c.HandshakeForServerName)
    if (n == name) return t;
  if (c.Wildcard == WildcardSNI::kAll || (c.Wildcard == WildcardSNI::kAuthed && authenticated)) {
    std::string addr = name.find(':') != std::string::npos ? "[" + name + "]:443" : name + ":443";
    return HandshakeTarget{std::move(addr), c.Handshake.Dial};
  }
  return c.Handshake;
}

}  // namespace veltrane::transport::shadowtls
