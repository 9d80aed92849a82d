#include "core/transport/sudoku/handshake.h"

#include "core/common/crypto/hash.h"
#include "core/common/crypto/x25519.h"
#include "core/common/net/bufio.h"
#include "core/common/utils/hash.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/obfs/httpmask/httpmask.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <deque>

namespace veltrane::sudoku {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<uint8_t> Expand(std::span<const uint8_t> prk, std::string_view label) {
  std::vector<uint8_t> out(32);
  crypto::HKDFExpand(crypto::Hash::kSHA256, prk, Bytes(label), out);
  return out;
}

// |a - b| > limit without overflow for any two 64-bit values.
bool Skewed(int64_t now, int64_t ts) {
  __int128 d = static_cast<__int128>(now) - static_cast<__int128>(ts);
  if (d < 0) d = -d;
  return d > kMaxClockSkewSeconds;
}

TablePtr DownTable(const TablePtr& t) { return TablePtr(t, t->Opposite()); }

// Bytes collected by the probe, handed out as a stream that ends where
// they end; more may be appended later.
class FeedConn final : public net::Conn {
 public:
  explicit FeedConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void Append(std::span<const uint8_t> b) { q_.insert(q_.end(), b.begin(), b.end()); }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (q_.empty()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    size_t n = std::min(b.size(), q_.size());
    std::copy(q_.begin(), q_.begin() + static_cast<ptrdiff_t>(n), b.begin());
    q_.erase(q_.begin(), q_.begin() + static_cast<ptrdiff_t>(n));
    co_return net::IoResult{n, {}};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::any_io_executor ex_;
  std::deque<uint8_t> q_;
};

std::vector<uint8_t> Drain(net::BufReader& br) {
  std::vector<uint8_t> out;
  if (auto b = br.TakeBuffered()) {
    auto s = b->Bytes();
    out.assign(s.begin(), s.end());
  }
  return out;
}

// One candidate of the probe: its decoder and record state carry over
// from round to round, so each byte is decoded once.
struct ProbeCandidate {
  TablePtr table;
  std::shared_ptr<FeedConn> feed;
  std::shared_ptr<RecordConn> rec;
  std::vector<uint8_t> plain;
};
enum class ProbeVerdict { kMatch, kMore, kDrop };

asio::awaitable<ProbeVerdict> ProbeStep(ProbeCandidate& c, std::span<const uint8_t> fresh, const HandshakeEnv& env) {
  c.feed->Append(fresh);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.rec->Read(buf);
    if (r.n > 0) c.plain.insert(c.plain.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (c.plain.size() >= 3 && (c.plain[0] != 'k' || c.plain[1] != 'i' || c.plain[2] != 'p')) co_return ProbeVerdict::kDrop;
    if (c.plain.size() >= 6) {
      size_t len = static_cast<size_t>(c.plain[4]) << 8 | c.plain[5];
      if (c.plain[3] != KIPTypeClientHello) co_return ProbeVerdict::kDrop;
      if (c.plain.size() >= 6 + len) {
        auto h = DecodeKIPClientHelloPayload(std::span<const uint8_t>(c.plain.data() + 6, len));
        if (!h || Skewed(env.UnixNow(), h->Timestamp)) co_return ProbeVerdict::kDrop;
        co_return ProbeVerdict::kMatch;
      }
    }
    if (r.ec) {
      if (IsEOFCode(r.ec) || r.ec == make_error_code(NetErrc::unexpected_eof)) co_return ProbeVerdict::kMore;
      co_return ProbeVerdict::kDrop;
    }
  }
}

struct ProbeResult {
  TablePtr table;
  std::vector<uint8_t> collected;
  Error err;
  bool dropped = false;  // every table refused what came
};

asio::awaitable<ProbeResult> SelectTableByProbe(net::BufReader& br, const ProtocolConfig& cfg,
                                                std::vector<TablePtr> candidates, const HandshakeEnv& env,
                                                asio::any_io_executor ex) {
  ProbeResult out;
  if (candidates.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  if (candidates.size() > kMaxProbeCandidates) {
    out.err = Error::Format("too many table candidates: {}", candidates.size());
    co_return out;
  }
  std::erase(candidates, nullptr);
  if (candidates.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  out.collected = Drain(br);
  if (candidates.size() == 1) {
    out.table = candidates.front();
    co_return out;
  }
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  std::vector<ProbeCandidate> remaining;
  for (const auto& t : candidates) {
    ProbeCandidate c;
    c.table = t;
    c.feed = std::make_shared<FeedConn>(ex);
    auto codec = std::make_shared<obfs::Conn>(c.feed, t, 0, 0, false);
    auto rec = RecordConn::New(codec, cfg.AEADMethod, psk.s2c, psk.c2s, SystemRandom());
    if (!rec) {
      out.err = rec.error();
      co_return out;
    }
    c.rec = *rec;
    remaining.push_back(std::move(c));
  }
  std::vector<uint8_t> fresh = out.collected;
  std::vector<uint8_t> scratch(4096);
  for (;;) {
    std::vector<ProbeCandidate> stay;
    for (auto& c : remaining) {
      auto v = co_await ProbeStep(c, fresh, env);
      if (v == ProbeVerdict::kMatch) {
        auto rest = Drain(br);
        out.collected.insert(out.collected.end(), rest.begin(), rest.end());
        out.table = c.table;
        co_return out;
      }
      if (v == ProbeVerdict::kMore) stay.push_back(std::move(c));
    }
    if (stay.empty()) {
      out.err = Error::New("handshake table selection failed");
      out.dropped = true;
      co_return out;
    }
    if (out.collected.size() >= kMaxProbeBytes) {
      out.err = Error::Format("handshake probe exceeded {} bytes", kMaxProbeBytes);
      co_return out;
    }
    auto r = co_await br.Read(scratch);
    fresh.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(r.n));
    out.collected.insert(out.collected.end(), fresh.begin(), fresh.end());
    if (r.ec) {
      out.err = Error::Wrap("handshake probe read failed", Error(r.ec));
      co_return out;
    }
    remaining = std::move(stay);
  }
}

}  // namespace

HandshakeEnv HandshakeEnv::System() {
  HandshakeEnv e;
  e.UnixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  e.Monotonic = [] { return std::chrono::steady_clock::now(); };
  e.Random = SystemRandom();
  return e;
}

DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  auto p = crypto::Digest(crypto::Hash::kSHA256, Bytes(seed));
  DirectionalBases b{Expand(p, kPSKLabelC2S), Expand(p, kPSKLabelS2C)};
  OPENSSL_cleanse(p.data(), p.size());
  return b;
}

DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                               std::span<const uint8_t> nonce) {
  auto p = crypto::Digest(crypto::Hash::kSHA256, Bytes(seed));
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  auto prk = crypto::HKDFExtract(crypto::Hash::kSHA256, p, ikm);
  DirectionalBases b{Expand(prk, kSessionLabelC2S), Expand(prk, kSessionLabelS2C)};
  OPENSSL_cleanse(p.data(), p.size());
  OPENSSL_cleanse(ikm.data(), ikm.size());
  OPENSSL_cleanse(prk.data(), prk.size());
  return b;
}

namespace {

std::optional<uint64_t> NextSeed(const HandshakeEnv& env) {
  if (!env.CodecSeed) return std::nullopt;
  return env.CodecSeed();
}

}  // namespace

net::ConnPtr BuildClientObfsConn(const net::ConnPtr& raw, const ProtocolConfig& cfg, const TablePtr& table,
                                 const HandshakeEnv& env) {
  auto up = std::make_shared<obfs::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, false, std::vector<uint8_t>{},
                                         NextSeed(env));
  TablePtr down = DownTable(table);
  net::ConnPtr reader;
  if (!cfg.EnablePureDownlink) {
    reader = std::make_shared<obfs::PackedConn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, std::vector<uint8_t>{},
                                                NextSeed(env));
  } else if (down.get() != table.get()) {
    reader = std::make_shared<obfs::Conn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, false, std::vector<uint8_t>{},
                                          NextSeed(env));
  } else {
    return up;
  }
  return std::make_shared<DirectionalConn>(raw, reader, up);
}

net::ConnPtr NewServerDownlinkWriter(const net::ConnPtr& raw, const ProtocolConfig& cfg, const TablePtr& table,
                                     const HandshakeEnv& env) {
  TablePtr down = DownTable(table);
  // A packed write never leaves bits behind, so closing needs no flush.
  if (!cfg.EnablePureDownlink) {
    return std::make_shared<obfs::PackedConn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, std::vector<uint8_t>{},
                                              NextSeed(env));
  }
  return std::make_shared<obfs::Conn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, false, std::vector<uint8_t>{},
                                      NextSeed(env));
}

Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg, const RandomSource& rnd) {
  auto c = cfg.Candidates();
  if (c.empty()) return Error::New("no table configured");
  if (c.size() == 1) return ClientTablePick{c[0], c[0] ? c[0]->hint : 0, false};
  uint8_t b[1];
  if (!rnd(b)) return Error::Wrap("random table pick failed", Error::New("random source failed"));
  const TablePtr& t = c[b[0] % c.size()];
  if (!t) return Error::New("no table configured");
  return ClientTablePick{t, t->hint, true};
}

namespace {

asio::awaitable<Error> KipHandshakeClient(RecordConn& rec, const std::string& seed, uint32_t features, uint32_t hint,
                                          bool hasHint, std::array<uint8_t, 8> userHash, const HandshakeEnv& env) {
  crypto::x25519::Key priv{};
  if (!env.Random(priv)) co_return Error::Wrap("ecdh generate failed", Error::New("random source failed"));
  KIPClientHello h;
  if (!env.Random(h.Nonce)) co_return Error::Wrap("nonce generate failed", Error::New("random source failed"));
  h.Timestamp = env.UnixNow();
  h.UserHash = userHash;
  h.ClientPub = crypto::x25519::PublicFromPrivate(priv);
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = hasHint;
  auto payload = h.EncodePayload();
  if (auto e = co_await WriteKIPMessage(rec, KIPTypeClientHello, payload)) co_return Error::Wrap("write client hello failed", e);
  auto m = co_await ReadKIPMessage(rec);
  if (!m) co_return Error::Wrap("read server hello failed", m.error());
  if (m->Type != KIPTypeServerHello) co_return Error::Format("unexpected handshake message: {}", m->Type);
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Error::Wrap("decode server hello failed", sh.error());
  if (sh->Nonce != h.Nonce) co_return Error::New("handshake nonce mismatch");
  auto shared = crypto::x25519::Shared(priv, sh->ServerPub);
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!shared) co_return Error::Wrap("ecdh failed", Error::Wrap("ecdh", shared.error()));
  auto bases = DeriveSessionDirectionalBases(seed, *shared, h.Nonce);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (auto e = co_await rec.Rekey(bases.c2s, bases.s2c)) co_return Error::Wrap("rekey failed", e);
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RecordConn>>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg,
                                                                     HandshakeEnv env) {
  if (!raw) co_return Error::New("nil conn");
  if (auto e = cfg.Validate()) co_return Error::Wrap("invalid config", e);
  if (IsLegacyHTTPMaskMode(cfg)) {
    if (auto e = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot)) {
      co_return Error::Wrap("write http mask failed", e);
    }
  }
  auto pick = PickClientTable(cfg, env.Random);
  if (!pick) co_return pick.error();
  std::string seed = ClientAEADSeed(cfg.Key);
  auto obfsConn = BuildClientObfsConn(raw, cfg, pick->table, env);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rec = RecordConn::New(obfsConn, cfg.AEADMethod, psk.c2s, psk.s2c, env.Random);
  if (!rec) co_return Error::Wrap("setup crypto failed", rec.error());
  auto e = co_await KipHandshakeClient(**rec, seed, kKIPFeatures, pick->hint, pick->sendHint,
                                       KIPUserHashFromKey(cfg.Key), env);
  if (e) {
    raw->Close();
    co_return e;
  }
  co_return *rec;
}

namespace {

// A read that failed on what the client sent, not on its leaving or its
// silence: no table hint group, a record that does not open or is out of
// place, or plain text that is no KIP message.
bool OpensNot(const Error& e) {
  if (obfs::IsMapMiss(e) || e.Is(ErrKIPProtocol())) return true;
  const auto code = e.Code();
  if (code.category() != make_error_code(RecordErrc::decryption_failed).category()) return false;
  const auto rc = static_cast<RecordErrc>(code.value());
  return rc != RecordErrc::unsupported_cipher && rc != RecordErrc::random_failed;
}

// Clears the handshake's read deadline on every way out.
struct DeadlineReset {
  net::Conn* c;
  ~DeadlineReset() { c->SetReadDeadline(net::kNoDeadline); }
};

}  // namespace

asio::awaitable<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg, HandshakeEnv env) {
  ServerHandshakeResult out;
  if (!raw) {
    out.Err = Error::New("nil conn");
    co_return out;
  }
  if (auto e = cfg.Validate()) {
    out.Err = Error::Wrap("invalid config", e);
    co_return out;
  }
  if (auto* early = dynamic_cast<EarlyHandshakeUserHash*>(raw.get())) {
    out.Conn = raw;
    out.Meta.UserHash = early->HTTPMaskEarlyHandshakeUserHash();
    co_return out;
  }
  int timeout = cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : 5;
  raw->SetReadDeadline(net::Clock::now() + std::chrono::seconds(timeout));
  DeadlineReset reset{raw.get()};
  auto br = std::make_shared<net::BufReader>(raw, 4096);
  auto suspicious = [&out](Error e, std::function<std::vector<uint8_t>()> bytes) {
    out.Err = std::move(e);
    out.Suspicious = true;
    out.GetBufferedAndRecorded = std::move(bytes);
  };

  std::vector<uint8_t> prefix;
  if (IsLegacyHTTPMaskMode(cfg)) {
    auto p = co_await br->Peek(4);
    if (httpmask::LooksLikeHTTPRequestStart(p.bytes)) {
      auto cr = co_await httpmask::ConsumeHeader(*br);
      if (cr.err) {
        auto bytes = cr.consumed;
        auto rest = Drain(*br);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        suspicious(Error::Wrap("invalid http header", cr.err), [bytes] { return bytes; });
        co_return out;
      }
      prefix = std::move(cr.consumed);
    }
  }
  auto candidates = cfg.Candidates();
  auto probe = co_await SelectTableByProbe(*br, cfg, candidates, env, raw->GetExecutor());
  if (probe.err) {
    auto bytes = prefix;
    bytes.insert(bytes.end(), probe.collected.begin(), probe.collected.end());
    suspicious(probe.err, [bytes] { return bytes; });
    out.WrongKey = probe.dropped;
    co_return out;
  }
  auto uplink = std::make_shared<obfs::Conn>(raw, probe.table, cfg.PaddingMin, cfg.PaddingMax, true, probe.collected);
  auto obfsConn = std::make_shared<DirectionalConn>(raw, uplink, NewServerDownlinkWriter(raw, cfg, probe.table, env));
  std::string seed = ServerAEADSeed(cfg.Key);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rec = RecordConn::New(obfsConn, cfg.AEADMethod, psk.s2c, psk.c2s, env.Random);
  if (!rec) {
    out.Err = Error::Wrap("setup crypto failed", rec.error());
    co_return out;
  }
  auto replay = [prefix, uplink] {
    auto b = prefix;
    auto r = uplink->GetBufferedAndRecorded();
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  auto m = co_await ReadKIPMessage(**rec);
  if (!m) {
    suspicious(Error::Wrap("handshake read failed", m.error()), replay);
    out.WrongKey = OpensNot(m.error());
    co_return out;
  }
  if (m->Type != KIPTypeClientHello) {
    suspicious(Error::Format("unexpected handshake message: {}", m->Type), replay);
    co_return out;
  }
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) {
    suspicious(Error::Wrap("decode client hello failed", hello.error()), replay);
    co_return out;
  }
  if (Skewed(env.UnixNow(), hello->Timestamp)) {
    suspicious(Error::New("time skew/replay"), replay);
    co_return out;
  }
  std::string user = utils::detail::HexEncode(hello->UserHash);
  ReplayGuard& guard = env.Guard ? *env.Guard : ReplayGuard::Global();
  if (!guard.Allow(user, env.Monotonic(), hello->Nonce)) {
    suspicious(Error::New("replay"), replay);
    co_return out;
  }
  auto resolved = ResolveClientHelloTable(probe.table, candidates, &*hello);
  if (!resolved) {
    suspicious(Error::Wrap("resolve table hint failed", resolved.error()), replay);
    co_return out;
  }
  if (resolved->get() != probe.table.get()) obfsConn->SetWriter(NewServerDownlinkWriter(raw, cfg, *resolved, env));
  crypto::x25519::Key priv{};
  if (!env.Random(priv)) {
    suspicious(Error::Wrap("ecdh generate failed", Error::New("random source failed")), replay);
    co_return out;
  }
  auto shared = crypto::x25519::Shared(priv, hello->ClientPub);
  if (!shared) {
    OPENSSL_cleanse(priv.data(), priv.size());
    suspicious(Error::Wrap("ecdh failed", Error::Wrap("ecdh", shared.error())), replay);
    co_return out;
  }
  auto bases = DeriveSessionDirectionalBases(seed, *shared, hello->Nonce);
  OPENSSL_cleanse(shared->data(), shared->size());
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = crypto::x25519::PublicFromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto payload = sh.EncodePayload();
  if (auto e = co_await WriteKIPMessage(**rec, KIPTypeServerHello, payload)) {
    suspicious(Error::Wrap("write server hello failed", e), replay);
    co_return out;
  }
  if (auto e = co_await (*rec)->Rekey(bases.s2c, bases.c2s)) {
    suspicious(Error::Wrap("rekey failed", e), replay);
    co_return out;
  }
  uplink->StopRecording();
  out.Conn = *rec;
  out.Meta.UserHash = user;
  co_return out;
}

asio::awaitable<Result<ServerSession>> ReadServerSession(net::Conn& c, const HandshakeMeta* meta) {
  for (;;) {
    auto m = co_await ReadKIPMessage(c);
    if (!m) co_return m.error();
    if (m->Type == KIPTypeNoop) continue;
    ServerSession s;
    if (meta) s.UserHash = meta->UserHash;
    switch (m->Type) {
      case KIPTypeOpenTCP: {
        auto a = DecodeAddress(m->Payload);
        if (!a) co_return Error::Wrap("decode target address failed", a.error());
        s.Type = SessionType::TCP;
        s.Target = a->text;
        co_return s;
      }
      case KIPTypeStartMux:
        s.Type = SessionType::Multiplex;
        co_return s;
      case KIPTypeStartUoT:
        s.Type = SessionType::UoT;
        co_return s;
      default:
        co_return Error::Format("unknown kip message: {}", m->Type);
    }
  }
}

bool ReplayGuard::Allow(std::string_view user, std::chrono::steady_clock::time_point now,
                        const std::array<uint8_t, 16>& nonce) {
  std::string key = user.empty() ? std::string("_") : std::string(user);
  std::lock_guard lk(mu_);
  auto& set = users_[key];
  constexpr size_t kMax = 4096;
  if (now - set.lastPrune > kReplayTTL / 2 || set.m.size() > kMax) {
    std::erase_if(set.m, [&](const auto& e) { return e.second <= now; });
    set.lastPrune = now;
    while (set.m.size() > kMax) set.m.erase(set.m.begin());
    // Sets of other users that emptied go too, so the map does not grow
    // with every key ever seen.
    for (auto it = users_.begin(); it != users_.end();) {
      if (it->first != key) std::erase_if(it->second.m, [&](const auto& e) { return e.second <= now; });
      if (it->first != key && it->second.m.empty()) {
        it = users_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& s = users_[key];
  auto it = s.m.find(nonce);
  if (it != s.m.end() && it->second > now) return false;
  s.m[nonce] = now + kReplayTTL;
  return true;
}

ReplayGuard& ReplayGuard::Global() {
  static ReplayGuard g;
  return g;
}

size_t ReplayGuard::UsersForTest() {
  std::lock_guard lk(mu_);
  return users_.size();
}

}  // namespace veltrane::sudoku
