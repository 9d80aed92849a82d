// The default TLS engine of the QUIC layer: GnuTLS through ngtcp2's crypto
// helper (OpenSSL 3.0 has no QUIC interface).
#include "core/common/quic/tls_engine.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>
#include <atomic>
#include <map>
#include <mutex>

namespace veltrane::quic {
namespace {

constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

Error GnuErr(std::string_view what, int rv) { return Error::Format("quic: {}: {}", what, gnutls_strerror(rv)); }

std::string ToPEM(const char* label, const std::vector<uint8_t>& der) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  if (gnutls_pem_base64_encode2(label, &in, &out) < 0) return {};
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

bool IsIPLiteral(const std::string& s) { return s.find(':') != std::string::npos || (!s.empty() && s.find_first_not_of("0123456789.") == std::string::npos); }

Error SetALPN(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
  if (alpn.empty()) return {};
  std::vector<gnutls_datum_t> d;
  for (const auto& p : alpn)
    d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
  if (rv != 0) return GnuErr("setting ALPN", rv);
  return {};
}

// GnuTLS's verify function gets the session only: the hooks are found by it.
std::mutex g_hooks_mu;
struct Hook {
  bool verify = true;
  std::string name;
  std::function<Error(const std::vector<std::vector<uint8_t>>&)> fn;
};
std::map<gnutls_session_t, Hook> g_hooks;

// The library's chain and name check, then the caller's hook.
int VerifyHook(gnutls_session_t s) {
  Hook hook;
  {
    std::lock_guard lk(g_hooks_mu);
    auto it = g_hooks.find(s);
    if (it == g_hooks.end()) return GNUTLS_E_CERTIFICATE_ERROR;
    hook = it->second;
  }
  if (hook.verify) {
    unsigned status = 0;
    int rv = gnutls_certificate_verify_peers3(s, hook.name.empty() ? nullptr : hook.name.c_str(), &status);
    if (rv < 0 || status != 0) return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::vector<uint8_t>> raw;
  for (unsigned i = 0; i < n; i++) raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (hook.fn) {
    if (auto e = hook.fn(raw)) return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

class Session final : public TLSSession {
 public:
  Session(gnutls_session_t s, gnutls_certificate_credentials_t cred, bool owns_cred)
      : s_(s), cred_(cred), owns_cred_(owns_cred) {}
  ~Session() override {
    {
      std::lock_guard lk(g_hooks_mu);
      g_hooks.erase(s_);
    }
    gnutls_deinit(s_);
    if (owns_cred_) gnutls_certificate_free_credentials(cred_);
  }
  void Attach(ngtcp2_conn* conn) override { ngtcp2_conn_set_tls_native_handle(conn, s_); }
  std::string NegotiatedProtocol() const override {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s_, &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
  }
  bool EarlyDataAccepted() const override { return (gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_EARLY_DATA) != 0; }
  std::optional<std::vector<uint8_t>> SessionData() const override {
    if (!(gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_SESSION_TICKET)) return std::nullopt;
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(s_, &d) != 0) return std::nullopt;
    std::vector<uint8_t> v(d.data, d.data + d.size);
    gnutls_free(d.data);
    return v;
  }
  void SendTicket() override { gnutls_session_ticket_send(s_, 1, 0); }
  bool Resumed() const override { return gnutls_session_is_resumed(s_) != 0; }
  Result<std::vector<uint8_t>> Export(std::string_view label, std::span<const uint8_t> context, size_t length) override {
    std::vector<uint8_t> out(length);
    int rv = gnutls_prf_rfc5705(s_, label.size(), label.data(), context.size(),
                                reinterpret_cast<const char*>(context.data()), length,
                                reinterpret_cast<char*>(out.data()));
    if (rv != 0) return GnuErr("exporting keying material", rv);
    return out;
  }

 private:
  gnutls_session_t s_;
  gnutls_certificate_credentials_t cred_;
  bool owns_cred_;
};

// Single-use ClientHellos of 0-RTT: GnuTLS asks whether it saw one before.
class ReplayDB {
 public:
  static int Add(void* p, time_t exp, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* db = static_cast<ReplayDB*>(p);
    std::lock_guard lk(db->mu_);
    time_t now = std::time(nullptr);
    for (auto it = db->seen_.begin(); it != db->seen_.end();) it = it->second < now ? db->seen_.erase(it) : std::next(it);
    auto [_, fresh] = db->seen_.emplace(std::string(reinterpret_cast<const char*>(key->data), key->size), exp);
    return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
  }

 private:
  std::mutex mu_;
  std::map<std::string, time_t> seen_;
};

class ServerContext final : public TLSServerContext {
 public:
  ~ServerContext() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (ar_) gnutls_anti_replay_deinit(ar_);
    gnutls_free(ticket_key_.data);
  }
  Error Init(const TLSSettings& s) {
    alpn_ = s.alpn;
    tickets_ = s.sessionTickets;
    requireClientCert_ = s.requireClientCert;
    verifyClient_ = s.verifyPeer;
    if (s.certChain.empty() || s.keyPEM.empty()) return Error::New("quic: a server needs a certificate and its key");
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv != 0) return GnuErr("allocating credentials", rv);
    std::string chain;
    for (const auto& c : s.certChain) chain += ToPEM("CERTIFICATE", c);
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(s.keyPEM.data())),
                      static_cast<unsigned>(s.keyPEM.size())};
    rv = gnutls_certificate_set_x509_key_mem2(cred_, &cd, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0) return GnuErr("loading the certificate", rv);
    rv = gnutls_session_ticket_key_generate(&ticket_key_);
    if (rv != 0) return GnuErr("making a ticket key", rv);
    rv = gnutls_anti_replay_init(&ar_);
    if (rv != 0) return GnuErr("anti-replay", rv);
    gnutls_anti_replay_set_add_function(ar_, &ReplayDB::Add);
    gnutls_anti_replay_set_ptr(ar_, &db_);
    return {};
  }

  Result<std::unique_ptr<TLSSession>> NewSession(ngtcp2_crypto_conn_ref* ref, bool allow0RTT) override {
    gnutls_session_t s = nullptr;
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                                 GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return GnuErr("gnutls_init", rv);
    auto sess = std::make_unique<Session>(s, cred_, false);
    if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return GnuErr("priority", rv);
    if (tickets_ && (rv = gnutls_session_ticket_enable_server(s, &ticket_key_)) != 0) return GnuErr("tickets", rv);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return Error::New("quic: configuring the TLS session failed");
    if (allow0RTT) {
      gnutls_anti_replay_enable(s, ar_);
      gnutls_record_set_max_early_data_size(s, 0xffffffffu);
    }
    gnutls_session_set_ptr(s, ref);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) != 0) return GnuErr("credentials", rv);
    if (auto e = SetALPN(s, alpn_, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) return e;
    if (requireClientCert_) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    if (verifyClient_) {
      {
        std::lock_guard lk(g_hooks_mu);
        g_hooks[s] = Hook{false, "", verifyClient_};
      }
      gnutls_session_set_verify_function(s, VerifyHook);
    }
    return std::unique_ptr<TLSSession>(std::move(sess));
  }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_anti_replay_t ar_ = nullptr;
  gnutls_datum_t ticket_key_{};
  ReplayDB db_;
  std::vector<std::string> alpn_;
  bool tickets_ = true;
  bool requireClientCert_ = false;
  std::function<Error(const std::vector<std::vector<uint8_t>>&)> verifyClient_;
};

class Engine final : public TLSEngine {
 public:
  Result<std::unique_ptr<TLSSession>> NewClient(const TLSSettings& st, ngtcp2_crypto_conn_ref* ref,
                                                const std::vector<uint8_t>* resume, bool early) override {
    gnutls_certificate_credentials_t cred = nullptr;
    int rv = gnutls_certificate_allocate_credentials(&cred);
    if (rv != 0) return GnuErr("allocating credentials", rv);
    gnutls_session_t s = nullptr;
    rv = gnutls_init(&s, GNUTLS_CLIENT | (early ? GNUTLS_ENABLE_EARLY_DATA : 0) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) {
      gnutls_certificate_free_credentials(cred);
      return GnuErr("gnutls_init", rv);
    }
    auto sess = std::make_unique<Session>(s, cred, true);
    if (!st.insecureSkipVerify) {
      if (st.rootCAs.empty()) {
        if ((rv = gnutls_certificate_set_x509_system_trust(cred)) < 0) return GnuErr("loading the system roots", rv);
      } else {
        for (const auto& der : st.rootCAs) {
          gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
          if ((rv = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_DER)) < 0) return GnuErr("loading a root", rv);
        }
      }
    }
    if (!st.certChain.empty() && !st.keyPEM.empty()) {
      std::string chain;
      for (const auto& c : st.certChain) chain += ToPEM("CERTIFICATE", c);
      gnutls_datum_t cd{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
      gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(st.keyPEM.data())),
                        static_cast<unsigned>(st.keyPEM.size())};
      if ((rv = gnutls_certificate_set_x509_key_mem2(cred, &cd, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0)
        return GnuErr("loading the client certificate", rv);
    }
    if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return GnuErr("priority", rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return Error::New("quic: configuring the TLS session failed");
    if (resume && !resume->empty() && st.sessionTickets) gnutls_session_set_data(s, resume->data(), resume->size());
    gnutls_session_set_ptr(s, ref);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return GnuErr("credentials", rv);
    if (auto e = SetALPN(s, st.alpn, GNUTLS_ALPN_MANDATORY)) return e;
    if (!st.serverName.empty() && !IsIPLiteral(st.serverName))
      gnutls_server_name_set(s, GNUTLS_NAME_DNS, st.serverName.data(), st.serverName.size());
    // Chain and name are checked inside the handshake (an IP literal is
    // matched against the certificate's IP addresses), then the hook. Not
    // gnutls_session_set_verify_cert: after a resumption the server
    // refused, its check fails a chain that verifies.
    if (st.verifyPeer || !st.insecureSkipVerify) {
      {
        std::lock_guard lk(g_hooks_mu);
        g_hooks[s] = Hook{!st.insecureSkipVerify, st.serverName, st.verifyPeer};
      }
      gnutls_session_set_verify_function(s, VerifyHook);
    }
    return std::unique_ptr<TLSSession>(std::move(sess));
  }

  Result<std::unique_ptr<TLSServerContext>> NewServer(const TLSSettings& s) override {
    auto ctx = std::make_unique<ServerContext>();
    if (auto e = ctx->Init(s)) return e;
    return std::unique_ptr<TLSServerContext>(std::move(ctx));
  }
};

std::atomic<TLSEngine*> g_engine{nullptr};

}  // namespace

TLSEngine& GnuTLSEngine() {
  static Engine e;
  return e;
}

TLSEngine& CurrentTLSEngine() {
  auto* e = g_engine.load(std::memory_order_acquire);
  return e ? *e : GnuTLSEngine();
}

void SetTLSEngine(TLSEngine* e) { g_engine.store(e, std::memory_order_release); }

}  // namespace veltrane::quic

// ngtcp2's GnuTLS helper makes its contexts with these; they are not in
// its public header.
extern "C" {
ngtcp2_crypto_aead* ngtcp2_crypto_aead_init(ngtcp2_crypto_aead* aead, void* aead_native_handle);
int ngtcp2_crypto_cipher_ctx_encrypt_init(ngtcp2_crypto_cipher_ctx* cipher_ctx, const ngtcp2_crypto_cipher* cipher,
                                          const uint8_t* key);
void ngtcp2_crypto_cipher_ctx_free(ngtcp2_crypto_cipher_ctx* cipher_ctx);
}

namespace veltrane::quic {

Error InstallSecret(ngtcp2_conn* conn, uint16_t suite, ngtcp2_crypto_level level, bool write,
                    std::span<const uint8_t> secret) {
  gnutls_cipher_algorithm_t aead, hp;
  gnutls_digest_algorithm_t md;
  // RFC 9001 6.6: packets per key, and forged packets before the key goes.
  uint64_t max_enc, max_dec;
  switch (suite) {
    case 0x1301:
      aead = GNUTLS_CIPHER_AES_128_GCM, hp = GNUTLS_CIPHER_AES_128_CBC, md = GNUTLS_DIG_SHA256;
      max_enc = 1ULL << 23, max_dec = 1ULL << 52;
      break;
    case 0x1302:
      aead = GNUTLS_CIPHER_AES_256_GCM, hp = GNUTLS_CIPHER_AES_256_CBC, md = GNUTLS_DIG_SHA384;
      max_enc = 1ULL << 23, max_dec = 1ULL << 52;
      break;
    case 0x1303:
      aead = GNUTLS_CIPHER_CHACHA20_POLY1305, hp = GNUTLS_CIPHER_CHACHA20_32, md = GNUTLS_DIG_SHA256;
      max_enc = 1ULL << 62, max_dec = 1ULL << 36;
      break;
    default:
      return Error::Format("quic: cipher suite {:#06x} is not supported", suite);
  }
  ngtcp2_crypto_ctx suite_ctx{};
  ngtcp2_crypto_aead_init(&suite_ctx.aead, reinterpret_cast<void*>(static_cast<intptr_t>(aead)));
  ngtcp2_crypto_md_init(&suite_ctx.md, reinterpret_cast<void*>(static_cast<intptr_t>(md)));
  suite_ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(hp));
  suite_ctx.max_encryption = max_enc;
  suite_ctx.max_decryption_failure = max_dec;
  // 0-RTT runs under the resumed session's suite, with a context of its own.
  const bool early = level == NGTCP2_CRYPTO_LEVEL_EARLY;
  if (early)
    ngtcp2_conn_set_early_crypto_ctx(conn, &suite_ctx);
  else if (!ngtcp2_conn_get_crypto_ctx(conn)->aead.native_handle)
    ngtcp2_conn_set_crypto_ctx(conn, &suite_ctx);
  const ngtcp2_crypto_ctx* ctx = early ? ngtcp2_conn_get_early_crypto_ctx(conn) : ngtcp2_conn_get_crypto_ctx(conn);
  uint32_t version = ngtcp2_conn_get_negotiated_version(conn);
  if (version == 0) version = ngtcp2_conn_get_client_chosen_version(conn);
  const bool v2 = version == NGTCP2_PROTO_VER_V2_DRAFT || version == 0x6b3343cfu;
  const std::string_view kl = v2 ? "quicv2 key" : "quic key", il = v2 ? "quicv2 iv" : "quic iv",
                         hl = v2 ? "quicv2 hp" : "quic hp";
  const size_t keylen = ngtcp2_crypto_aead_keylen(&ctx->aead), ivlen = ngtcp2_crypto_packet_protection_ivlen(&ctx->aead);
  uint8_t key[64], iv[64], hpkey[64];
  auto expand = [&](uint8_t* dst, size_t n, std::string_view label) {
    return ngtcp2_crypto_hkdf_expand_label(dst, n, &ctx->md, secret.data(), secret.size(),
                                           reinterpret_cast<const uint8_t*>(label.data()), label.size()) == 0;
  };
  if (!expand(key, keylen, kl) || !expand(iv, ivlen, il) || !expand(hpkey, keylen, hl))
    return Error::New("quic: deriving packet protection keys failed");
  ngtcp2_crypto_aead_ctx actx{};
  ngtcp2_crypto_cipher_ctx hctx{};
  int rv = write ? ngtcp2_crypto_aead_ctx_encrypt_init(&actx, &ctx->aead, key, ivlen)
                 : ngtcp2_crypto_aead_ctx_decrypt_init(&actx, &ctx->aead, key, ivlen);
  if (rv == 0) rv = ngtcp2_crypto_cipher_ctx_encrypt_init(&hctx, &ctx->hp, hpkey);
  if (rv == 0) {
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE)
      rv = write ? ngtcp2_conn_install_tx_handshake_key(conn, &actx, iv, ivlen, &hctx)
                 : ngtcp2_conn_install_rx_handshake_key(conn, &actx, iv, ivlen, &hctx);
    else if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION)
      rv = write ? ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &actx, iv, ivlen, &hctx)
                 : ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &actx, iv, ivlen, &hctx);
    else if (early)
      rv = ngtcp2_conn_install_early_key(conn, &actx, iv, ivlen, &hctx);
    else
      rv = -1;
  }
  gnutls_memset(key, 0, sizeof key);
  gnutls_memset(hpkey, 0, sizeof hpkey);
  if (rv != 0) {
    ngtcp2_crypto_aead_ctx_free(&actx);
    ngtcp2_crypto_cipher_ctx_free(&hctx);
    return Error::New("quic: installing packet protection keys failed");
  }
  return {};
}

}  // namespace veltrane::quic
