#include "core/transport/jls/quic.h"

#include "core/common/binio/wire.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/tls13.h"
#include "core/transport/jls/internal.h"


#include <algorithm>

namespace veltrane::transport::jls {
namespace {

namespace own = tls::own;
using own::Bytes;

// A ClientHello message as its random was sealed: with the binders of a
// pre_shared_key extension (always the last one) zero, since they cover
// the random. An error for a hello that does not parse that far.
Result<Bytes> WithoutBinders(std::span<const uint8_t> hello) {
  Bytes out(hello.begin(), hello.end());
  binio::WireReader r(hello);
  std::span<const uint8_t> skip, exts;
  uint8_t type;
  uint32_t len;
  uint16_t version;
  if (!r.U8(type) || !r.U24(len) || !r.U16(version) || !r.Take(32, skip) || !r.V8(skip) || !r.V16(skip) ||
      !r.V8(skip))
    return Error::New("jls: invalid client hello");
  if (r.Empty()) return out;
  if (!r.V16(exts) || !r.Empty()) return Error::New("jls: invalid client hello");
  binio::WireReader e(exts);
  uint16_t et = 0;
  std::span<const uint8_t> body;
  while (!e.Empty())
    if (!e.U16(et) || !e.V16(body)) return Error::New("jls: invalid client hello");
  if (et != 41 || body.empty()) return out;  // no pre_shared_key
  binio::WireReader p(body);
  std::span<const uint8_t> ids, binders;
  if (!p.V16(ids) || !p.V16(binders) || !p.Empty()) return Error::New("jls: invalid client hello");
  // The binders end the message; their lengths stay.
  size_t at = out.size() - binders.size();
  for (binio::WireReader b(binders); !b.Empty();) {
    std::span<const uint8_t> one;
    if (!b.V8(one)) return Error::New("jls: invalid client hello");
    std::fill(out.begin() + long(at + 1), out.begin() + long(at + 1 + one.size()), 0);
    at += 1 + one.size();
  }
  return out;
}

// One connection's handshake on the own engine. The machines speak
// records; here a record of the Initial level is a plain handshake record
// and one of a later level a record whose "protection" only carries the
// inner type, since QUIC protects the packets with the secrets that the
// machine hands out as it makes each level's protection.
class CryptoSession : public quic::TLSSession {
 public:
  void Attach(ngtcp2_conn* conn) override {
    conn_ = conn;
    ngtcp2_conn_set_tls_native_handle(conn, this);
  }
  std::optional<std::vector<uint8_t>> SessionData() const override { return std::nullopt; }
  void SendTicket() override {}
  Result<std::vector<uint8_t>> Export(std::string_view label, std::span<const uint8_t> context,
                                      size_t length) override {
    const own::Exporter* keys = KeyingMaterial();
    if (!keys) return Error::New("jls: keying material is not available before the handshake ends");
    return keys->Export(label, context, length);
  }
  Error Failure() const override { return failure_; }

 protected:
  // The handshake's exporter once it is done; null before.
  virtual const own::Exporter* KeyingMaterial() const = 0;
  class Level final : public own::RecordProtection {
   public:
    Level(CryptoSession* s, ngtcp2_crypto_level l) : s_(s), level_(l) {}
    void Seal(uint8_t type, std::span<const uint8_t> pt, Bytes&) override { s_->Emit(level_, type, pt); }
    bool Open(std::span<const uint8_t, own::kRecordHeader>, std::span<uint8_t> body, uint8_t& type,
              size_t& len) override {
      if (body.empty()) return false;
      type = body.back();
      len = body.size() - 1;
      return true;
    }
    void Update() override {}

   private:
    CryptoSession* s_;
    ngtcp2_crypto_level level_;
  };

  // The hello options of QUIC mode with our transport parameters.
  own::HelloOptions QuicOptions(own::HelloOptions o, Bytes params) {
    o.QuicTransportParams = std::move(params);
    o.OnQuicTransportParams = [this](std::span<const uint8_t> peer, Bytes& ours) { return OnPeerParams(peer, ours); };
    o.NewProtection = [this](int level, bool write, const own::Suite& s, std::span<const uint8_t> secret) {
      const auto lv = level == own::HelloOptions::kLevelEarly       ? NGTCP2_CRYPTO_LEVEL_EARLY
                      : level == own::HelloOptions::kLevelHandshake ? NGTCP2_CRYPTO_LEVEL_HANDSHAKE
                                                                    : NGTCP2_CRYPTO_LEVEL_APPLICATION;
      // A client takes the server's parameters with the 1-RTT keys, once
      // the server's Initial packets have settled the version.
      if (lv == NGTCP2_CRYPTO_LEVEL_APPLICATION && !write && !peer_params_.empty()) {
        if (Error e = Decode(peer_params_); e && !pending_) pending_ = e;
        peer_params_.clear();
      }
      if (Error e = quic::InstallSecret(conn_, s.id, lv, write, secret); e && !pending_) pending_ = e;
      if (lv == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && write) AfterHandshakeTxKey();
      return std::unique_ptr<own::RecordProtection>(new Level(this, lv));
    };
    return o;
  }

  virtual Error OnPeerParams(std::span<const uint8_t> peer, Bytes&) {
    if (peer.empty()) return Error::New("quic: the peer's transport parameters are empty");
    peer_params_.assign(peer.begin(), peer.end());
    return {};
  }
  virtual void AfterHandshakeTxKey() {}

  Error Decode(std::span<const uint8_t> peer) {
    int rv = ngtcp2_conn_decode_remote_transport_params(conn_, peer.data(), peer.size());
    if (rv != 0) return Error::Format("quic: the peer's transport parameters: {}", ngtcp2_strerror(rv));
    return {};
  }

  Result<Bytes> LocalParams() {
    Bytes b(1024);
    auto n = ngtcp2_conn_encode_local_transport_params(conn_, b.data(), b.size());
    if (n < 0) return Error::Format("quic: encoding transport parameters: {}", ngtcp2_strerror(int(n)));
    b.resize(size_t(n));
    return b;
  }

  void Emit(ngtcp2_crypto_level level, uint8_t type, std::span<const uint8_t> pt) {
    if (type != own::kRecordHandshake || pt.empty()) return;  // alerts go as the connection's close
    if (int rv = ngtcp2_conn_submit_crypto_data(conn_, level, pt.data(), pt.size()); rv != 0 && !pending_)
      pending_ = Error::Format("quic: {}", ngtcp2_strerror(rv));
  }
  // The plain records a machine wrote: Initial-level messages.
  void EmitPlain(const Bytes& out) {
    for (size_t at = 0; at + own::kRecordHeader <= out.size();) {
      const size_t n = size_t(out[at + 3]) << 8 | out[at + 4];
      if (at + own::kRecordHeader + n > out.size()) break;
      Emit(NGTCP2_CRYPTO_LEVEL_INITIAL, out[at], std::span(out).subspan(at + own::kRecordHeader, n));
      at += own::kRecordHeader + n;
    }
  }

  // QUIC's crypto data of a level as records for machine m.
  template <typename M>
  int Feed(M& m, ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
    // After the handshake only tickets come (ClientSession keeps them).
    if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION || m.Done()) return 0;
    Bytes out;
    while (len > 0) {
      const size_t n = std::min(len, own::kMaxPlaintext);
      const bool initial = level == NGTCP2_CRYPTO_LEVEL_INITIAL;
      const size_t body = initial ? n : n + 1;
      Bytes rec{initial ? own::kRecordHandshake : own::kRecordApplicationData, 3, 3, uint8_t(body >> 8), uint8_t(body)};
      rec.insert(rec.end(), data, data + n);
      if (!initial) rec.push_back(own::kRecordHandshake);
      Error err = m.OnRecord(rec, out);
      EmitPlain(out);
      out.clear();
      if (!err && pending_) err = pending_;
      if (err) return Fail(m, err);
      data += n;
      len -= n;
    }
    return 0;
  }

  template <typename M>
  int Fail(M& m, const Error& err) {
    if (!failure_) failure_ = err;
    if (auto a = m.AlertFor(err)) ngtcp2_conn_set_tls_alert(conn_, *a);
    return NGTCP2_ERR_CRYPTO;
  }

  ngtcp2_conn* conn_ = nullptr;
  Bytes peer_params_;
  Error pending_;  // a key or submission failure inside the machine's call
  Error failure_;
};

class ClientSession final : public CryptoSession {
 public:
  ClientSession(Config user, std::shared_ptr<tls::Config> cfg, bool early)
      : user_(std::move(user)), cfg_(std::move(cfg)), early_(early) {
    cfg_->VerifyConnection = [this](const tls::ConnectionState&) -> Error {
      if (serverHello_.empty()) return Error::New("jls: uTLS server hello is unavailable");
      auto auth = authData(serverHello_, 2);
      if (!auth) return auth.error();
      if (!jlsCheckFakeRandom(user_, std::span<const uint8_t>(serverHello_).subspan(6, 32), *auth))
        return ErrJLSAuthFailed;
      proved_ = true;
      return {};
    };
  }

  uint8_t JLSState() const override {
    return proved_ && hs_ && hs_->Done() ? quic::kJLSAuthenticated : quic::kJLSUnauthenticated;
  }

  std::string NegotiatedProtocol() const override { return hs_ ? hs_->State().NegotiatedProtocol : std::string(); }
  bool Resumed() const override { return hs_ && hs_->State().DidResume; }
  const own::Exporter* KeyingMaterial() const override { return hs_ && hs_->Done() ? &hs_->KeyingMaterial() : nullptr; }
  bool EarlyDataAccepted() const override { return hs_ && hs_->EarlyDataAccepted(); }
  // The tickets stay in the engine; the QUIC layer learns that one for
  // 0-RTT came, so it keeps the server's transport parameters with it.
  std::optional<std::vector<uint8_t>> SessionData() const override {
    if (!ticketed_) return std::nullopt;
    return std::vector<uint8_t>(hs_->SessionKey().begin(), hs_->SessionKey().end());
  }

  int ClientInitial(ngtcp2_conn* conn) override {
    if (ngtcp2_crypto_recv_client_initial_cb(conn, ngtcp2_conn_get_dcid(conn), nullptr) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    auto params = LocalParams();
    if (!params) {
      failure_ = params.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    own::HelloOptions o;
    // The seed is the first half of the random the engine drew.
    o.SealHello = [this](Bytes& msg, std::span<const own::HelloOptions::X25519Key>) -> Error {
      return jlsSealRandom(user_, msg, 1);
    };
    o.OnServerHello = [this](std::span<const uint8_t> sh) { serverHello_.assign(sh.begin(), sh.end()); };
    // The random seals the hello with its binders zero (the server checks
    // it so), and the binders then cover the sealed random.
    o.SealBeforeBinder = true;
    o.EarlyData = early_;
    hs_ = std::make_unique<own::ClientHandshake>(*cfg_, QuicOptions(std::move(o), std::move(*params)));
    auto first = hs_->Start();
    if (!first) {
      failure_ = first.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    EmitPlain(*first);
    if (pending_) return Fail(*hs_, pending_);
    return 0;
  }

  int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, const uint8_t* data, size_t len) override {
    if (!hs_) return NGTCP2_ERR_CRYPTO;
    if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION) return PostHandshake(data, len);
    const bool before = hs_->Done();
    if (int rv = Feed(*hs_, level, data, len); rv != 0) return rv;
    if (!before && hs_->Done()) ngtcp2_conn_handshake_completed(conn);
    return 0;
  }

 private:
  // The 1-RTT level's messages: the server's tickets, each kept as the
  // session to offer next (QUIC has no other post-handshake message).
  int PostHandshake(const uint8_t* data, size_t len) {
    if (!hs_->Done()) return NGTCP2_ERR_CRYPTO;
    post_.insert(post_.end(), data, data + len);
    while (post_.size() >= 4) {
      const size_t n = size_t(post_[1]) << 16 | size_t(post_[2]) << 8 | post_[3];
      if (post_[0] != kNewSessionTicket || n > 65536) return Fail(*hs_, Error::New("tls: unexpected post-handshake message"));
      if (post_.size() < 4 + n) break;
      if (auto tmpl = hs_->SessionTemplate(); tmpl && cfg_->ClientSessionCache) {
        auto got = own::SessionFromTicket(*tmpl, std::span<const uint8_t>(post_).subspan(4, n), ca::Now());
        if (!got) return Fail(*hs_, got.error());
        if (*got) {
          // Only a ticket good for 0-RTT is worth the layer's keeping the
          // server's parameters: it would offer 0-RTT with them.
          ticketed_ = (*got)->MaxEarlyData != 0;
          cfg_->ClientSessionCache->Put(hs_->SessionKey(), std::move(*got));
        }
      }
      post_.erase(post_.begin(), post_.begin() + long(4 + n));
    }
    return 0;
  }
  static constexpr uint8_t kNewSessionTicket = 4;

  Config user_;
  std::shared_ptr<tls::Config> cfg_;
  Bytes serverHello_, post_;
  bool early_ = false;     // offer 0-RTT with the kept session
  bool ticketed_ = false;  // the ticket kept last allows 0-RTT
  bool proved_ = false;    // the ServerHello random opened
  std::unique_ptr<own::ClientHandshake> hs_;
};

class ServerSession final : public CryptoSession {
 public:
  ServerSession(std::shared_ptr<const QUICServerConfig> jls, std::shared_ptr<const tls::Config> cfg,
                std::shared_ptr<ZeroRTTReplayGuard> replay)
      : jls_(std::move(jls)), cfg_(std::move(cfg)), replay_(std::move(replay)) {}
  bool EarlyDataAccepted() const override { return hs_ && hs_->EarlyDataAccepted(); }

  std::string NegotiatedProtocol() const override { return hs_ ? hs_->State().NegotiatedProtocol : std::string(); }
  bool Resumed() const override { return hs_ && hs_->State().DidResume; }
  const own::Exporter* KeyingMaterial() const override { return hs_ && hs_->Done() ? &hs_->KeyingMaterial() : nullptr; }
  bool Refused() const override { return refused_; }
  bool Holding() const override { return !decided_; }
  std::string AuthenticatedUser() const override { return user_ ? user_->Username : std::string(); }
  // A user is proved by the ClientHello random, the handshake by its end.
  uint8_t JLSState() const override {
    return user_ && hs_ && hs_->Done() ? quic::kJLSAuthenticated : quic::kJLSUnauthenticated;
  }

  int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, const uint8_t* data, size_t len) override {
    if (refused_) return NGTCP2_ERR_CRYPTO;
    if (!hs_) {
      own::HelloOptions o;
      o.CheckClientHello = [this](std::span<const uint8_t> hello, const std::string& name) -> Error {
        auto unbound = WithoutBinders(hello);
        if (!unbound) {
          refused_ = true;
          return unbound.error();
        }
        auto u = checkClientHello(jls_->Users, jls_->ServerName, *unbound, name);
        if (!u) {
          refused_ = true;
          return u.error();
        }
        user_ = *u;
        decided_ = true;
        return {};
      };
      o.SealServerHello = [this](Bytes& sh) -> Error {
        if (!user_) return ErrJLSAuthFailed;
        return sealServerHello(*user_, sh);
      };
      if (replay_) {
        o.EarlyData = true;
        o.AcceptEarlyData = [g = replay_](std::span<const uint8_t> binder, uint64_t created) {
          return g->Admit(binder, created);
        };
      }
      // Our parameters are encoded once the client's are in: the version
      // it may have been moved to is known then.
      hs_ = std::make_unique<own::ServerHandshake>(*cfg_, QuicOptions(std::move(o), Bytes{}));
    }
    const bool before = hs_->Done();
    int rv = Feed(*hs_, level, data, len);
    // A ClientHello that does not parse refuses as well: nothing was sent.
    if (rv != 0 && !decided_) refused_ = true;
    if (rv != 0) return rv;
    if (!before && hs_->Done()) ngtcp2_conn_handshake_completed(conn);
    return 0;
  }

 private:
  Error OnPeerParams(std::span<const uint8_t> peer, Bytes& ours) override {
    ours_ = &ours;
    return Decode(peer);
  }
  // ngtcp2 completes a server's parameters (its source connection ID)
  // when the handshake's sending key goes in; EncryptedExtensions, which
  // carries them, is built right after.
  void AfterHandshakeTxKey() override {
    if (!ours_) return;
    auto params = LocalParams();
    if (!params) {
      if (!pending_) pending_ = params.error();
      return;
    }
    *ours_ = std::move(*params);
  }

  std::shared_ptr<const QUICServerConfig> jls_;
  std::shared_ptr<const tls::Config> cfg_;
  std::shared_ptr<ZeroRTTReplayGuard> replay_;  // null: no 0-RTT
  std::unique_ptr<own::ServerHandshake> hs_;
  std::optional<Config> user_;
  Bytes* ours_ = nullptr;  // the machine's copy of our parameters
  bool decided_ = false, refused_ = false;
};

class ServerContext final : public quic::TLSServerContext {
 public:
  ServerContext(std::shared_ptr<const QUICServerConfig> jls, std::shared_ptr<const tls::Config> cfg,
                std::shared_ptr<ZeroRTTReplayGuard> replay)
      : jls_(std::move(jls)), cfg_(std::move(cfg)), replay_(std::move(replay)) {}
  Result<std::unique_ptr<quic::TLSSession>> NewSession(ngtcp2_crypto_conn_ref*, bool allow0RTT) override {
    return std::unique_ptr<quic::TLSSession>(new ServerSession(jls_, cfg_, allow0RTT ? replay_ : nullptr));
  }

 private:
  std::shared_ptr<const QUICServerConfig> jls_;
  std::shared_ptr<const tls::Config> cfg_;
  std::shared_ptr<ZeroRTTReplayGuard> replay_;
};

class ClientEngine final : public quic::TLSEngine {
 public:
  explicit ClientEngine(Config user) : user_(std::move(user)) {}
  Result<std::unique_ptr<quic::TLSSession>> NewClient(const quic::TLSSettings& s, ngtcp2_crypto_conn_ref*,
                                                      const std::vector<uint8_t>*, bool early) override {
    auto c = std::make_shared<tls::Config>();
    c->ServerName = s.serverName;
    c->NextProtos = s.alpn;
    c->InsecureSkipVerify = true;  // the ServerHello random decides
    // Tickets are kept by the engine, and offered when the dial resumes.
    if (s.sessionCache)
      c->ClientSessionCache = sessions_;
    else
      c->SessionTicketsDisabled = true;
    c->MinVersion = tls::VersionTLS13;
    c->Time = [] { return ca::Now(); };
    return std::unique_ptr<quic::TLSSession>(new ClientSession(user_, std::move(c), early));
  }
  Result<std::unique_ptr<quic::TLSServerContext>> NewServer(const quic::TLSSettings&) override {
    return Error::New("jls: a client engine serves no listener");
  }

 private:
  Config user_;
  // The servers' tickets by server name, for the engine's next dials.
  std::shared_ptr<tls::ClientSessionCache> sessions_ = std::make_shared<tls::ClientSessionCache>(16);
};

class ServerEngine final : public quic::TLSEngine {
 public:
  ServerEngine(std::shared_ptr<const QUICServerConfig> jls, std::shared_ptr<const tls::Config> cert)
      : jls_(std::move(jls)), cert_(std::move(cert)) {}
  Result<std::unique_ptr<quic::TLSSession>> NewClient(const quic::TLSSettings&, ngtcp2_crypto_conn_ref*,
                                                      const std::vector<uint8_t>*, bool) override {
    return Error::New("jls: a server engine dials nothing");
  }
  Result<std::unique_ptr<quic::TLSServerContext>> NewServer(const quic::TLSSettings& s) override {
    auto cfg = std::make_shared<tls::Config>(*cert_);
    cfg->NextProtos = s.alpn;
    cfg->SessionTicketsDisabled = !s.sessionTickets;
    return std::unique_ptr<quic::TLSServerContext>(new ServerContext(jls_, std::move(cfg), replay_));
  }

 private:
  std::shared_ptr<const QUICServerConfig> jls_;
  std::shared_ptr<const tls::Config> cert_;  // one certificate for every listener of the engine
  // One record for all listeners: the tickets are good at each of them.
  std::shared_ptr<ZeroRTTReplayGuard> replay_ = std::make_shared<ZeroRTTReplayGuard>();
};

}  // namespace

bool ZeroRTTReplayGuard::Admit(std::span<const uint8_t> binder, uint64_t created) {
  const auto now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(ca::Now().time_since_epoch()).count());
  if (now < created || now - created > kWindow) return false;
  std::lock_guard lk(mu_);
  while (!order_.empty() && order_.front().first + kWindow < now) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (seen_.size() >= kMax) return false;
  std::string k(binder.begin(), binder.end());
  if (!seen_.insert(k).second) return false;
  order_.emplace_back(now, std::move(k));
  return true;
}

std::shared_ptr<quic::TLSEngine> NewQUICClientEngine(Config user) {
  return std::make_shared<ClientEngine>(std::move(user));
}

Result<std::shared_ptr<quic::TLSEngine>> NewQUICServerEngine(QUICServerConfig cfg) {
  for (const auto& u : cfg.Users) {
    if (u.Username.empty()) return Error::New("jls: username is required");
    if (u.Password.empty()) return Error::New("jls: password is required");
  }
  auto cert = selfSignedConfig({});
  if (!cert) return cert.error();
  return std::shared_ptr<quic::TLSEngine>(
      std::make_shared<ServerEngine>(std::make_shared<const QUICServerConfig>(std::move(cfg)), std::move(*cert)));
}

}  // namespace veltrane::transport::jls
