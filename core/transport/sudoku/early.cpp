#include "core/transport/sudoku/early.h"

#include "core/common/crypto/x25519.h"
#include "core/common/utils/hash.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/kip.h"

#include <openssl/crypto.h>

#include <ctime>

namespace veltrane::sudoku {

namespace {

// The codec and record layer run on it as on a socket: reads take the
// given bytes, writes collect.
class EarlyMemoryConn final : public net::Conn {
 public:
  EarlyMemoryConn(asio::any_io_executor ex, std::vector<uint8_t> in) : ex_(std::move(ex)), in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (at_ >= in_.size()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    size_t n = std::min(b.size(), in_.size() - at_);
    std::copy(in_.begin() + static_cast<ptrdiff_t>(at_), in_.begin() + static_cast<ptrdiff_t>(at_ + n), b.begin());
    at_ += n;
    co_return net::IoResult{n, {}};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    co_return net::IoResult{b.size(), {}};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return net::Address::Custom("local", "local", {}); }
  net::Address RemoteAddr() const override { return net::Address::Custom("remote", "remote", {}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  const std::vector<uint8_t>& Written() const { return out_; }

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;
  std::vector<uint8_t> out_;
};

ProtocolConfig CodecSettings(const EarlyCodecConfig& cfg) {
  ProtocolConfig c;
  c.PaddingMin = cfg.PaddingMin;
  c.PaddingMax = cfg.PaddingMax;
  c.EnablePureDownlink = cfg.EnablePureDownlink;
  return c;
}

HandshakeEnv CodecEnv(const EarlyEnv& env) {
  HandshakeEnv h = HandshakeEnv::System();
  if (env.Random) h.Random = env.Random;
  h.CodecSeed = env.CodecSeed;
  return h;
}

net::ConnPtr buildEarlyClientObfsConn(const net::ConnPtr& c, const EarlyCodecConfig& cfg, const TablePtr& table,
                                      const EarlyEnv& env) {
  return BuildClientObfsConn(c, CodecSettings(cfg), table, CodecEnv(env));
}

net::ConnPtr buildEarlyServerObfsConn(const net::ConnPtr& c, const EarlyCodecConfig& cfg, const TablePtr& table,
                                      const EarlyEnv& env) {
  auto pc = CodecSettings(cfg);
  auto up = std::make_shared<obfs::Conn>(c, table, cfg.PaddingMin, cfg.PaddingMax, false);
  return std::make_shared<DirectionalConn>(c, up, NewServerDownlinkWriter(c, pc, table, CodecEnv(env)));
}

bool Skewed(int64_t now, int64_t ts) {
  __int128 d = static_cast<__int128>(now) - static_cast<__int128>(ts);
  if (d < 0) d = -d;
  return d > kMaxClockSkewSeconds;
}

void Cleanse(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

asio::awaitable<Result<std::shared_ptr<EarlyServerState>>> processEarlyClientPayloadForTable(
    EarlyCodecConfig cfg, TablePtr candidate, EarlyReplayCheck replay, std::vector<TablePtr> all,
    std::vector<uint8_t> payload, EarlyEnv env) {
  auto ex = co_await asio::this_coro::executor;
  auto psk = DerivePSKDirectionalBases(cfg.PSK);
  auto mem = std::make_shared<EarlyMemoryConn>(ex, std::move(payload));
  auto rec = RecordConn::New(buildEarlyServerObfsConn(mem, cfg, candidate, env), cfg.AEAD, psk.s2c, psk.c2s, env.Random);
  if (!rec) co_return rec.error();
  auto m = co_await ReadKIPMessage(**rec);
  if (!m) co_return m.error();
  if (m->Type != KIPTypeClientHello) co_return Error::Format("unexpected handshake message: {}", m->Type);
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return hello.error();
  if (Skewed(env.UnixNow(), hello->Timestamp)) co_return Error::New("time skew/replay");
  std::string user = utils::detail::HexEncode(hello->UserHash);
  if (replay && !replay(user, std::chrono::steady_clock::now(), hello->Nonce)) co_return Error::New("replay detected");
  auto resolved = ResolveClientHelloTable(candidate, all, &*hello);
  if (!resolved) co_return Error::Wrap("resolve table hint failed", resolved.error());
  crypto::x25519::Key priv{};
  if (!env.Random(priv)) co_return Error::Wrap("ecdh generate failed", Error::New("random source failed"));
  auto shared = crypto::x25519::Shared(priv, hello->ClientPub);
  if (!shared) {
    OPENSSL_cleanse(priv.data(), priv.size());
    co_return Error::Wrap("ecdh failed", Error::Wrap("ecdh", shared.error()));
  }
  auto bases = DeriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  OPENSSL_cleanse(shared->data(), shared->size());
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = crypto::x25519::PublicFromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto out = std::make_shared<EarlyMemoryConn>(ex, std::vector<uint8_t>{});
  auto rec2 = RecordConn::New(buildEarlyServerObfsConn(out, cfg, *resolved, env), cfg.AEAD, psk.s2c, psk.c2s,
                              env.Random);
  if (!rec2) co_return Error::Wrap("server early crypto setup failed", rec2.error());
  auto shp = sh.EncodePayload();
  if (auto e = co_await WriteKIPMessage(**rec2, KIPTypeServerHello, shp)) {
    co_return Error::Wrap("write early server hello failed", e);
  }
  auto st = std::make_shared<EarlyServerState>();
  st->ResponsePayload = out->Written();
  st->UserHash = user;
  st->cfg_ = cfg;
  st->table_ = *resolved;
  st->sessionC2S_ = std::move(bases.c2s);
  st->sessionS2C_ = std::move(bases.s2c);
  co_return st;
}

asio::awaitable<Error> ProcessResponseOn(EarlyClientState* st, std::vector<uint8_t> response) {
  auto ex = co_await asio::this_coro::executor;
  EarlyEnv env = EarlyEnv::System();
  auto psk = DerivePSKDirectionalBases(st->cfg_.PSK);
  auto mem = std::make_shared<EarlyMemoryConn>(ex, std::move(response));
  auto rec = RecordConn::New(buildEarlyClientObfsConn(mem, st->cfg_, st->table_, env), st->cfg_.AEAD, psk.c2s,
                             psk.s2c);
  if (!rec) co_return Error::Wrap("client early crypto setup failed", rec.error());
  auto m = co_await ReadKIPMessage(**rec);
  if (!m) co_return Error::Wrap("read early server hello failed", m.error());
  if (m->Type != KIPTypeServerHello) co_return Error::Format("unexpected early handshake message: {}", m->Type);
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Error::Wrap("decode early server hello failed", sh.error());
  if (sh->Nonce != st->nonce_) co_return Error::New("early handshake nonce mismatch");
  auto shared = crypto::x25519::Shared(st->ephemeral_, sh->ServerPub);
  if (!shared) co_return Error::Wrap("ecdh failed", Error::Wrap("ecdh", shared.error()));
  auto bases = DeriveSessionDirectionalBases(st->cfg_.PSK, *shared, st->nonce_);
  OPENSSL_cleanse(shared->data(), shared->size());
  st->sessionC2S_ = std::move(bases.c2s);
  st->sessionS2C_ = std::move(bases.s2c);
  st->responseSet_ = true;
  co_return Error{};
}

}  // namespace

EarlyEnv EarlyEnv::System() {
  EarlyEnv e;
  e.UnixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  e.Random = SystemRandom();
  return e;
}

EarlyClientState::~EarlyClientState() {
  OPENSSL_cleanse(ephemeral_.data(), ephemeral_.size());
  Cleanse(sessionC2S_);
  Cleanse(sessionS2C_);
}

EarlyServerState::~EarlyServerState() {
  Cleanse(sessionC2S_);
  Cleanse(sessionS2C_);
}

asio::awaitable<Error> EarlyClientState::ProcessResponse(std::vector<uint8_t> response) {
  co_return co_await ProcessResponseOn(this, std::move(response));
}

Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr tunnel) const {
  if (!responseSet_) return Error::New("early handshake not completed");
  auto obfsConn = buildEarlyClientObfsConn(tunnel, cfg_, table_, EarlyEnv::System());
  auto rec = RecordConn::New(obfsConn, cfg_.AEAD, sessionC2S_, sessionS2C_);
  if (!rec) return Error::Wrap("setup client session crypto failed", rec.error());
  return net::ConnPtr(*rec);
}

Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr tunnel) const {
  auto obfsConn = buildEarlyServerObfsConn(tunnel, cfg_, table_, EarlyEnv::System());
  auto rec = RecordConn::New(obfsConn, cfg_.AEAD, sessionS2C_, sessionC2S_);
  if (!rec) return Error::Wrap("setup server session crypto failed", rec.error());
  return net::ConnPtr(*rec);
}

asio::awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                               uint32_t hint, bool sendHint,
                                                                               std::array<uint8_t, 8> userHash,
                                                                               uint32_t features, EarlyEnv env) {
  if (!table) co_return Error::New("nil table");
  auto st = std::make_shared<EarlyClientState>();
  if (!env.Random(st->ephemeral_)) co_return Error::Wrap("ecdh generate failed", Error::New("random source failed"));
  if (!env.Random(st->nonce_)) co_return Error::Wrap("nonce generate failed", Error::New("random source failed"));
  KIPClientHello h;
  h.Timestamp = env.UnixNow();
  h.UserHash = userHash;
  h.Nonce = st->nonce_;
  h.ClientPub = crypto::x25519::PublicFromPrivate(st->ephemeral_);
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = sendHint;
  auto ex = co_await asio::this_coro::executor;
  auto mem = std::make_shared<EarlyMemoryConn>(ex, std::vector<uint8_t>{});
  auto psk = DerivePSKDirectionalBases(cfg.PSK);
  auto rec = RecordConn::New(buildEarlyClientObfsConn(mem, cfg, table, env), cfg.AEAD, psk.c2s, psk.s2c, env.Random);
  if (!rec) co_return Error::Wrap("client early crypto setup failed", rec.error());
  auto payload = h.EncodePayload();
  if (auto e = co_await WriteKIPMessage(**rec, KIPTypeClientHello, payload)) {
    co_return Error::Wrap("write early client hello failed", e);
  }
  st->RequestPayload = mem->Written();
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

asio::awaitable<Result<ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg, TablePtr table,
                                                                              uint32_t hint, bool sendHint,
                                                                              std::array<uint8_t, 8> userHash,
                                                                              uint32_t features, EarlyEnv env) {
  auto st = co_await NewEarlyClientState(std::move(cfg), std::move(table), hint, sendHint, userHash, features,
                                         std::move(env));
  if (!st) co_return st.error();
  std::shared_ptr<EarlyClientState> s = *st;
  ClientEarlyHandshake h;
  h.RequestPayload = s->RequestPayload;
  h.HandleResponse = [s](std::vector<uint8_t> response) { return s->ProcessResponse(std::move(response)); };
  h.Ready = [s] { return s->Ready(); };
  h.WrapConn = [s](net::ConnPtr tunnel) { return s->WrapConn(std::move(tunnel)); };
  co_return h;
}

asio::awaitable<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg,
                                                                                     EarlyReplayCheck replay,
                                                                                     std::vector<TablePtr> candidates,
                                                                                     std::vector<uint8_t> payload,
                                                                                     EarlyEnv env) {
  if (payload.empty()) co_return Error::New("empty early payload");
  if (candidates.empty()) co_return Error::New("no tables configured");
  Error first;
  for (const auto& t : candidates) {
    if (!t) continue;
    auto r = co_await processEarlyClientPayloadForTable(cfg, t, replay, candidates, payload, env);
    if (r) co_return r;
    if (!first) first = r.error();
  }
  if (!first) first = Error::New("no tables configured");
  co_return first;
}

EarlyCodecConfig EarlyCodecOf(const ProtocolConfig& cfg, std::string psk) {
  EarlyCodecConfig ec;
  ec.PSK = std::move(psk);
  ec.AEAD = cfg.AEADMethod;
  ec.EnablePureDownlink = cfg.EnablePureDownlink;
  ec.PaddingMin = cfg.PaddingMin;
  ec.PaddingMax = cfg.PaddingMax;
  return ec;
}

namespace {

// The server's keyed tunnel stream, naming the client's user hash so that
// the server handshake passes it through instead of running its own.
class EarlyKeyedConn final : public net::WrapperConn, public EarlyHandshakeUserHash {
 public:
  EarlyKeyedConn(net::ConnPtr c, std::string userHash) : WrapperConnT(std::move(c)), userHash_(std::move(userHash)) {}
  std::string HTTPMaskEarlyHandshakeUserHash() const override { return userHash_; }
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::string userHash_;
};

asio::awaitable<Result<PreparedServerEarlyHandshake>> PrepareOn(EarlyCodecConfig cfg, EarlyReplayCheck replay,
                                                               std::vector<TablePtr> candidates,
                                                               std::vector<uint8_t> request, EarlyEnv env) {
  auto st = co_await ProcessEarlyClientPayload(std::move(cfg), std::move(replay), std::move(candidates),
                                               std::move(request), std::move(env));
  if (!st) co_return st.error();
  std::shared_ptr<EarlyServerState> s = *st;
  PreparedServerEarlyHandshake p;
  p.ResponsePayload = s->ResponsePayload;
  p.UserHash = s->UserHash;
  p.WrapConn = [s](net::ConnPtr tunnel) -> Result<net::ConnPtr> {
    auto w = s->WrapConn(std::move(tunnel));
    if (!w) return w;
    return net::ConnPtr(std::make_shared<EarlyKeyedConn>(*w, s->UserHash));
  };
  co_return p;
}

}  // namespace

TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg, std::vector<TablePtr> candidates,
                                                           EarlyReplayCheck replay, EarlyEnv env) {
  TunnelServerEarlyHandshake h;
  h.Prepare = [cfg = std::move(cfg), candidates = std::move(candidates), replay = std::move(replay),
               env = std::move(env)](std::vector<uint8_t> request) {
    return PrepareOn(cfg, replay, candidates, std::move(request), env);
  };
  return h;
}

EarlyReplayCheck GlobalEarlyReplayCheck() {
  return [](const std::string& user, std::chrono::steady_clock::time_point now, const std::array<uint8_t, 16>& nonce) {
    return ReplayGuard::Global().Allow(user, now, nonce);
  };
}

}  // namespace veltrane::sudoku
