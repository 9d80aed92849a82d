#include "core/component/tls/conn.h"

#include "core/common/textfmt/textfmt.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace veltrane::tls {
namespace {

class TlsCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int c) const override {
    switch (static_cast<TlsErrc>(c)) {
      case TlsErrc::shutdown:
        return "tls: protocol is shutdown";
      case TlsErrc::early_close_write:
        return "tls: CloseWrite called before handshake complete";
      case TlsErrc::handshake_failed:
        return "tls: handshake failed";
      case TlsErrc::internal:
        return "tls: internal error";
      case TlsErrc::bad_record_mac:
        return "tls: bad record MAC";
      case TlsErrc::record_overflow:
        return "tls: oversized record received";
      case TlsErrc::unexpected_message:
        return "tls: unexpected message";
      case TlsErrc::alert:
        return "tls: received a fatal alert";
    }
    return "tls: unknown error";
  }
};

class OpenSSLCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "openssl"; }
  std::string message(int c) const override {
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(c));
    return fmt::format("tls: {}", r ? r : "internal error");
  }
};

// The largest record the peer may send: 2^14 bytes of plaintext plus the
// expansion TLS 1.2 allows.
constexpr size_t kMaxRecord = 5 + 16384 + 2048;
// Room a raw read asks for: several records a time, a quarter of the recvs
// of one record's worth. What is read ahead is RawInput (the Vision switch
// hands it on raw).
constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxPlaintextChunk = 16384;
// Encrypted bytes a write collects before it sends them.
constexpr size_t kFlushAt = 65536;
// More than a record adds to its plaintext (header, nonce, tag, padding).
constexpr size_t kRecordSlack = 512;

std::string_view Str(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The ALPN wire list: length-prefixed names.
std::vector<std::string> ParseProtocolList(const unsigned char* p, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n;) {
    size_t l = p[i++];
    if (l == 0 || i + l > n) break;
    out.emplace_back(Str(p + i, l));
    i += l;
  }
  return out;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The host name as it goes into SNI: no brackets, no trailing dot; empty
// for IP literals, which SNI may not carry.
std::string SNIName(std::string name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (IsIPLiteral(name)) return {};
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

int CurveNID(CurveID id) {
  switch (id) {
    case CurveP256:
      return NID_X9_62_prime256v1;
    case CurveP384:
      return NID_secp384r1;
    case CurveP521:
      return NID_secp521r1;
    case X25519:
      return NID_X25519;
    case 30:
      return NID_X448;
    default:
      return NID_undef;
  }
}

bool IsCancel(const std::error_code& ec) { return ec == std::errc::operation_canceled; }

}  // namespace

const std::error_category& TlsCategory() noexcept {
  static const TlsCategoryImpl c;
  return c;
}
const std::error_category& OpenSSLCategory() noexcept {
  static const OpenSSLCategoryImpl c;
  return c;
}
std::error_code make_error_code(TlsErrc e) noexcept { return {static_cast<int>(e), TlsCategory()}; }

namespace {

// Room for n more bytes at the end of b, from the pool: the content moves to
// the front of its block, or into a larger block.
void Reserve(buf::Buffer& b, size_t n) {
  if (b.FreeLen() >= n) return;
  const size_t len = b.Len();
  if (b.Start() > 0 && b.Cap() - len >= n) {
    uint8_t* base = b.Bytes().data() - b.Start();
    std::memmove(base, b.Bytes().data(), len);
    b.Resize(0, len);
    return;
  }
  auto bigger = buf::Buffer::NewSize(len + n);
  bigger.Write(b.Bytes());
  b = std::move(bigger);
}

}  // namespace

struct Conn::Hooks {
  static Conn* Of(SSL* ssl) { return static_cast<Conn*>(SSL_get_app_data(ssl)); }

  static int VerifyChain(X509_STORE_CTX* x, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Conn* c = ssl ? Of(ssl) : nullptr;
    if (!c) return 0;
    return c->VerifyPeer(x) ? 1 : 0;
  }

  static void KeyLog(const SSL* ssl, const char* line) {
    Conn* c = Of(const_cast<SSL*>(ssl));
    if (c && c->cfg_->KeyLogWriter) c->cfg_->KeyLogWriter(std::string(line) + "\n");
  }

  static bool Use(SSL* ssl, const Certificate& cert) {
    if (cert.Certificate.empty() || !cert.PrivateKey) return false;
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (size_t i = 1; i < cert.Certificate.size(); ++i) sk_X509_push(chain, cert.Certificate[i].Native());
    int ok = SSL_use_cert_and_key(ssl, cert.Leaf().Native(), cert.PrivateKey.Native(), chain, 1);
    sk_X509_free(chain);
    return ok == 1;
  }

  // Client: the server asked for a certificate.
  static int ClientCert(SSL* ssl, void*) {
    Conn* c = Of(ssl);
    if (!c) return 0;
    const Config& cfg = *c->cfg_;
    CertificatePtr cert;
    if (cfg.GetClientCertificate) {
      CertificateRequestInfo info;
      info.Version = static_cast<uint16_t>(SSL_version(ssl));
      if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl)) {
        for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
          unsigned char* der = nullptr;
          int n = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
          if (n > 0) info.AcceptableCAs.emplace_back(der, der + n);
          OPENSSL_free(der);
        }
      }
      int count = SSL_get_sigalgs(ssl, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
      for (int i = 0; i < count; ++i) {
        unsigned char rsig = 0, rhash = 0;
        SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
        info.SignatureSchemes.push_back(static_cast<uint16_t>((rhash << 8) | rsig));
      }
      auto r = cfg.GetClientCertificate(info);
      if (!r.ok()) {
        c->hook_err_ = r.error();
        return 0;
      }
      cert = *r;
    } else if (!cfg.Certificates.empty()) {
      cert = std::make_shared<Certificate>(cfg.Certificates.front());
    }
    if (cert && !cert->Certificate.empty() && !Use(ssl, *cert)) {
      c->hook_err_ = Error::New("tls: the client certificate cannot be used");
      return 0;
    }
    return 1;
  }

  // Server: picks the certificate for the ClientHello.
  static int ClientHello(SSL* ssl, int* alert, void*) {
    Conn* c = Of(ssl);
    if (!c) return SSL_CLIENT_HELLO_ERROR;
    const Config& cfg = *c->cfg_;
    ClientHelloInfo info;
    info.Conn = c->raw_;
    const unsigned char* p = nullptr;
    size_t n = 0;
    // server_name: list length, then entries of type, length, name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1 && n >= 5 && p[2] == 0) {
      size_t l = (size_t(p[3]) << 8) | p[4];
      if (5 + l <= n) info.ServerName = std::string(Str(p + 5, l));
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1 && n >= 2) {
      size_t l = (size_t(p[0]) << 8) | p[1];
      if (2 + l <= n) info.SupportedProtos = ParseProtocolList(p + 2, l);
    }

    CertificatePtr cert;
    if (cfg.GetCertificate) {
      auto r = cfg.GetCertificate(info);
      if (!r.ok()) {
        c->hook_err_ = r.error();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      cert = *r;
    } else if (cfg.Certificates.size() == 1) {
      cert = std::make_shared<Certificate>(cfg.Certificates.front());
    } else if (!cfg.Certificates.empty()) {
      // The first chain valid for the requested name, else the first.
      const Certificate* pick = &cfg.Certificates.front();
      for (const auto& cand : cfg.Certificates) {
        if (!info.ServerName.empty() && !cand.Certificate.empty() &&
            X509_check_host(cand.Leaf().Native(), info.ServerName.data(), info.ServerName.size(), 0, nullptr) == 1) {
          pick = &cand;
          break;
        }
      }
      cert = std::make_shared<Certificate>(*pick);
    }
    if (!cert || !Use(ssl, *cert)) {
      c->hook_err_ = Error::New("tls: no certificates configured");
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Server: the first of our protocols the client offers.
  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    Conn* c = Of(ssl);
    if (!c || c->cfg_->NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
    bool http11_fallback = false;
    for (const auto& s : c->cfg_->NextProtos) {
      for (size_t i = 0; i < inlen;) {
        size_t l = in[i];
        if (i + 1 + l > inlen) break;
        std::string_view offered = Str(in + i + 1, l);
        if (offered == s) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(l);
          return SSL_TLSEXT_ERR_OK;
        }
        if (s == "h2" && offered == "http/1.1") http11_fallback = true;
        i += 1 + l;
      }
    }
    // http/1.1 clients may reach servers configured for h2 alone.
    if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
    c->hook_err_ = Error::Format("tls: client requested unsupported application protocols ({})",
                                 textfmt::ListV(ParseProtocolList(in, inlen)));
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  static SSL_CTX* MakeCtx(bool client) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Exactly the configured chain goes out; idle connections give back
    // their record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, nullptr);
    SSL_CTX_set_keylog_callback(ctx, KeyLog);
    // Sessions are never resumed: a session of one configuration must not
    // skip the checks of another that shares this context.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (client) {
      SSL_CTX_set_cert_cb(ctx, ClientCert, nullptr);
    } else {
      SSL_CTX_set_client_hello_cb(ctx, ClientHello, nullptr);
      SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(ctx, 0);
    }
    return ctx;
  }

  static SSL_CTX* Ctx(bool client) {
    // Shared by every connection; per-connection settings go on the SSL.
    static SSL_CTX* const c = MakeCtx(true);
    static SSL_CTX* const s = MakeCtx(false);
    return client ? c : s;
  }

  // The connection's own BIO: the library reads records straight out of
  // in_ (only what FeedRecord let it see) and writes them straight into
  // out_. A memory BIO pair copied every byte once more each way and
  // zero-filled its buffer whenever it grew.
  static int BioRead(BIO* b, char* p, size_t n, size_t* got) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const size_t k = std::min(n, c->fed_);
    *got = k;
    if (k == 0) {
      // More to come, never the end of the stream.
      BIO_set_retry_read(b);
      return 0;
    }
    std::memcpy(p, c->in_.Bytes().data(), k);
    c->in_.Advance(k);
    c->fed_ -= k;
    if (c->in_.IsEmpty()) c->in_.Release();
    return 1;
  }
  static int BioWrite(BIO* b, const char* p, size_t n, size_t* put) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    Reserve(c->out_, n);
    std::memcpy(c->out_.FreeBytes().data(), p, n);
    c->out_.Extend(n);
    c->output_ = c->output_ || n > 0;
    *put = n;
    return 1;
  }
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int BioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* BioMethod() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "veltrane tls conn");
      if (m) {
        BIO_meth_set_read_ex(m, BioRead);
        BIO_meth_set_write_ex(m, BioWrite);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
      }
      return m;
    }();
    return m;
  }
};

Conn::Conn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, bool client)
    : raw_(std::move(raw)),
      cfg_(cfg ? std::move(cfg) : std::make_shared<const Config>()),
      client_(client),
      flush_done_(raw_->GetExecutor(), asio::steady_timer::time_point::max()) {}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
}

std::shared_ptr<Conn> Conn::Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cfg), true));
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cfg), false));
}

Error Conn::Setup() {
  const Config& cfg = *cfg_;
  if (client_) {
    if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
      return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    if (!cfg.EncryptedClientHelloConfigList.empty()) {
      // Going on without it would send the server name in the clear.
      return Error::New("tls: encrypted client hello is not available on the plain TLS handshake");
    }
  } else if (cfg.Certificates.empty() && !cfg.GetCertificate) {
    return Error::New("tls: neither Certificates nor GetCertificate set in Config");
  }
  SSL_CTX* ctx = Hooks::Ctx(client_);
  if (!ctx) return Error::New("tls: cannot create a TLS context");
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  BIO_METHOD* method = Hooks::BioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!ssl_ || !bio) {
    if (bio) BIO_free(bio);
    return Error::New("tls: out of memory");
  }
  BIO_set_data(bio, this);
  // One BIO both ways; the library owns it.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);

  int min = cfg.MinVersion ? cfg.MinVersion : VersionTLS12;
  int max = cfg.MaxVersion ? cfg.MaxVersion : VersionTLS13;
  if (SSL_set_min_proto_version(ssl_, min) != 1 || SSL_set_max_proto_version(ssl_, max) != 1) {
    return Error::New("tls: unsupported protocol version range");
  }
  if (!cfg.CipherSuites.empty()) {
    std::string list;
    for (uint16_t id : cfg.CipherSuites) {
      const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
      const SSL_CIPHER* c = SSL_CIPHER_find(ssl_, b);
      // TLS 1.3 suites are not configurable, as elsewhere.
      if (!c || (id >> 8) == 0x13) continue;
      if (!list.empty()) list += ':';
      list += SSL_CIPHER_get_name(c);
    }
    if (list.empty() || SSL_set_cipher_list(ssl_, list.c_str()) != 1) {
      if (min < TLS1_3_VERSION) return Error::New("tls: no supported cipher suites");
    }
  }
  if (!cfg.CurvePreferences.empty()) {
    std::vector<int> nids;
    for (CurveID id : cfg.CurvePreferences) {
      if (int nid = CurveNID(id); nid != NID_undef) nids.push_back(nid);
    }
    if (!nids.empty() && SSL_set1_groups(ssl_, nids.data(), nids.size()) != 1) {
      return Error::New("tls: unsupported curve preferences");
    }
  }
  if (cfg.SessionTicketsDisabled) SSL_set_options(ssl_, SSL_OP_NO_TICKET);

  if (client_) {
    SSL_set_connect_state(ssl_);
    std::string sni = SNIName(cfg.ServerName);
    if (!sni.empty() && SSL_set_tlsext_host_name(ssl_, sni.c_str()) != 1) {
      return Error::Format("tls: invalid server name {}", textfmt::Quote(cfg.ServerName));
    }
    if (!cfg.NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg.NextProtos) {
        if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      // 0 is success here.
      if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        return Error::New("tls: invalid NextProtos value");
      }
    }
    // Our callback decides; a failure must end the handshake.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_accept_state(ssl_);
    int mode = SSL_VERIFY_NONE;
    switch (cfg.ClientAuth) {
      case ClientAuthType::NoClientCert:
        break;
      case ClientAuthType::RequestClientCert:
      case ClientAuthType::VerifyClientCertIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuthType::RequireAnyClientCert:
      case ClientAuthType::RequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_set_verify(ssl_, mode, nullptr);
    if (mode != SSL_VERIFY_NONE && cfg.ClientCAs) {
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& c : cfg.ClientCAs->Certs()) {
        if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.Native()))) sk_X509_NAME_push(names, n);
      }
      SSL_set_client_CA_list(ssl_, names);
    }
  }
  ERR_clear_error();
  return {};
}

bool Conn::VerifyPeer(X509_STORE_CTX* x) {
  const Config& cfg = *cfg_;
  std::vector<X509Certificate> peers;
  if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) {
      X509* c = sk_X509_value(sk, i);
      if (X509_up_ref(c) == 1) peers.push_back(X509Certificate::Adopt(c));
    }
  }
  if (peers.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x); leaf && X509_up_ref(leaf) == 1) {
      peers.push_back(X509Certificate::Adopt(leaf));
    }
  }
  state_.PeerCertificates = peers;
  state_.VerifiedChains.clear();
  Error err;
  bool standard = client_ ? !cfg.InsecureSkipVerify
                          : (cfg.ClientAuth == ClientAuthType::VerifyClientCertIfGiven ||
                             cfg.ClientAuth == ClientAuthType::RequireAndVerifyClientCert);
  if (standard) {
    if (peers.empty()) {
      err = Error::New("tls: no peer certificates");
    } else {
      VerifyOptions o;
      o.DNSName = client_ ? cfg.ServerName : "";
      o.Intermediates.assign(peers.begin() + 1, peers.end());
      o.Roots = client_ ? cfg.RootCAs : cfg.ClientCAs;
      o.CurrentTime = cfg.Time;
      o.KeyUsage = client_ ? ExtKeyUsage::kServerAuth : ExtKeyUsage::kClientAuth;
      auto r = tls::Verify(peers.front(), o);
      if (r.ok()) {
        state_.VerifiedChains = std::move(*r);
      } else {
        err = client_ ? r.error() : Error::Wrap("tls: failed to verify client certificate", r.error());
      }
    }
  }
  if (!err && cfg.VerifyPeerCertificate) {
    std::vector<std::vector<uint8_t>> raw;
    for (const auto& p : peers) raw.emplace_back(p.Raw().begin(), p.Raw().end());
    err = cfg.VerifyPeerCertificate(raw, state_.VerifiedChains);
  }
  if (!err && cfg.VerifyConnection) {
    FillState();
    err = cfg.VerifyConnection(state_);
  }
  verified_ = true;
  if (err) {
    hook_err_ = err;
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);
    return false;
  }
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return true;
}

void Conn::FillState() {
  state_.Version = static_cast<uint16_t>(SSL_version(ssl_));
  state_.HandshakeComplete = SSL_is_init_finished(ssl_) == 1;
  state_.DidResume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) state_.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  state_.NegotiatedProtocol = alpn ? std::string(Str(alpn, alpn_len)) : std::string();
  state_.NegotiatedProtocolIsMutual = true;
  if (client_) {
    state_.ServerName = cfg_->ServerName;
  } else if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
    state_.ServerName = sn;
  }
}

ConnectionState Conn::State() const {
  if (!HandshakeComplete()) return {};
  return state_;
}

Result<std::vector<uint8_t>> Conn::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                        size_t length) const {
  if (!HandshakeComplete()) return Error::New("tls: keying material is not available before the handshake ends");
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), context.data(),
                                 context.size(), 1) != 1)
    return Error::New("tls: keying material cannot be exported");
  return out;
}

size_t Conn::Buffered() const { return ssl_ ? static_cast<size_t>(SSL_pending(ssl_)) : 0; }

size_t Conn::ReadBuffered(std::span<uint8_t> b) {
  // Within the record already decrypted, so no further record is taken in.
  size_t n = std::min(Buffered(), b.size());
  if (n == 0) return 0;
  size_t got = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, b.data(), n, &got) != 1) got = 0;
  ERR_clear_error();
  return got;
}

bool Conn::FeedRecord() {
  size_t avail = in_.Len() - fed_;
  if (avail == 0) return false;
  const uint8_t* p = in_.Bytes().data() + fed_;
  size_t need = avail;
  if (avail < 5) {
    // Too short for a header; the library wants to see a record start.
    if (p[0] >= 20 && p[0] <= 24) return false;
  } else {
    size_t len = (size_t(p[3]) << 8) | p[4];
    bool plausible = p[0] >= 20 && p[0] <= 24 && p[1] == 3 && 5 + len <= kMaxRecord;
    // Anything else goes in whole so that the library refuses it at once.
    if (plausible) {
      need = 5 + len;
      if (avail < need) return false;
    }
  }
  fed_ += need;
  return true;
}

asio::awaitable<std::error_code> Conn::FillInput() {
  // The raw read goes straight behind what no record has taken yet, so
  // RawInput is exact at every moment.
  Reserve(in_, kReadChunk);
  auto r = co_await raw_->Read(in_.FreeBytes());
  if (r.n > 0) in_.Extend(r.n);
  if (in_.IsEmpty()) in_.Release();
  co_return r.n > 0 ? std::error_code{} : r.ec;
}

bool Conn::TakeOutput() {
  const bool any = output_;
  output_ = false;
  // A block reserved for records that never came (a failed seal) goes back.
  if (out_.IsEmpty()) out_.Release();
  return any;
}

net::IoResult Conn::Stopped(size_t done, std::error_code ec) {
  spare_.Release();
  return net::IoResult{done, ec};
}

asio::awaitable<std::error_code> Conn::Flush(bool wait_turn, bool more) {
  for (;;) {
    if (write_err_) co_return write_err_;
    if (!flushing_) break;
    if (!wait_turn) co_return std::error_code{};
    co_await flush_done_.async_wait(use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return std::make_error_code(std::errc::operation_canceled);
    }
  }
  if (out_.IsEmpty()) {
    if (!more) spare_.Release();
    co_return std::error_code{};
  }
  flushing_ = true;
  std::error_code ec;
  while (!out_.IsEmpty()) {
    // Output made while this goes out collects in a fresh out_.
    buf::Buffer chunk = std::move(out_);
    auto r = co_await raw_->Write(chunk.Bytes());
    if (!r.ec && !spare_.Cap() && (more || !chunk.IsManaged())) {
      // The write's next records go into the block just sent, still in
      // cache: a fresh one is cold memory at every send.
      chunk.Reset();
      spare_ = std::move(chunk);
    }
    if (r.ec) {
      // What did not go out goes first next time.
      chunk.Advance(std::min(r.n, chunk.Len()));
      Reserve(chunk, out_.Len());
      chunk.Write(out_.Bytes());
      out_ = std::move(chunk);
      if (out_.IsEmpty()) out_.Release();
      ec = r.ec;
      break;
    }
  }
  flushing_ = false;
  flush_done_.cancel();
  // Kept only while the write that sent it goes on: an idle connection
  // holds no block.
  if (ec) {
    spare_.Release();
  } else if (!more) {
    ReleaseSpareSoon();
  }
  // The unsent rest stays queued, so a cancelled or timed-out write leaves
  // the stream intact and a later write carries on.
  if (ec && !IsCancel(ec) && !IsTimeoutCode(ec)) write_err_ = ec;
  co_return ec;
}

void Conn::ReleaseSpareSoon() {
  if (!spare_.Cap() || spare_posted_) return;
  spare_posted_ = true;
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  asio::post(GetExecutor(), [self, seen = spare_taken_] {
    self->spare_posted_ = false;
    // A write that came meanwhile took the block and may have left it
    // again: look once more after the next round of work.
    if (self->spare_taken_ != seen) {
      self->ReleaseSpareSoon();
    } else {
      self->spare_.Release();
    }
  });
}

void Conn::FlushInBackground() {
  if (flushing_ || out_.IsEmpty()) return;
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  runtime::Spawn(
      GetExecutor(), [](std::shared_ptr<Conn> c) -> asio::awaitable<void> { co_await c->Flush(false); }(self),
      "tls flush");
}

Error Conn::LibraryError() {
  if (hook_err_) return hook_err_;
  return Error(LibraryCode());
}

std::error_code Conn::LibraryCode() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return make_error_code(TlsErrc::internal);
  if (ERR_SYSTEM_ERROR(e)) return {static_cast<int>(ERR_GET_REASON(e)), std::system_category()};
  return {static_cast<int>(e & 0x7fffffffUL), OpenSSLCategory()};
}

std::error_code Conn::HandshakeCode() const {
  if (!hs_err_) return {};
  if (auto c = hs_err_.Code()) return c;
  return make_error_code(TlsErrc::handshake_failed);
}

asio::awaitable<Error> Conn::RunHandshake() {
  if (auto err = Setup()) co_return err;
  for (;;) {
    if (closed_) co_return Error(NetErrc::closed);
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Error lib_err;
    if (r != 1 && e != SSL_ERROR_WANT_READ) lib_err = LibraryError();
    // The flight, or the alert that tells the peer why we stop.
    if (TakeOutput()) {
      auto ec = co_await Flush(true);
      if (ec && !lib_err) co_return Error(ec);
    }
    if (r == 1) co_return AfterHandshake();
    if (e != SSL_ERROR_WANT_READ) co_return lib_err;
    if (FeedRecord()) continue;
    if (auto ec = co_await FillInput()) {
      if (IsEOFCode(ec)) ec = make_error_code(RawInput().empty() ? NetErrc::eof : NetErrc::unexpected_eof);
      co_return Error(ec);
    }
  }
}

Error Conn::AfterHandshake() {
  FillState();
  state_.HandshakeComplete = true;
  const Config& cfg = *cfg_;
  if (client_ && !verified_ && !cfg.InsecureSkipVerify) return Error::New("tls: no peer certificates");
  // A server whose client sent no certificate still runs its last check.
  if (!client_ && !verified_ && cfg.VerifyConnection) {
    if (auto err = cfg.VerifyConnection(state_)) return err;
  }
  return {};
}

asio::awaitable<Error> Conn::HandshakeContext(Context::Ptr ctx) {
  if (hs_ == Hs::kDone) co_return hs_err_;
  if (hs_ == Hs::kRunning) {
    if (auto ec = co_await hs_event_.Wait()) co_return Error(ec);
    co_return hs_err_;
  }
  hs_ = Hs::kRunning;
  auto self = shared_from_this();
  if (!ctx) ctx = Context::Background();
  std::shared_ptr<Context::AfterFuncHandle> stop;
  if (ctx->CanEnd()) stop = ctx->AfterFunc(GetExecutor(), [raw = raw_] { raw->Close(); });
  Error err = co_await RunHandshake();
  // The context ended first: the raw connection is closed or about to be.
  if (stop && !stop->Stop()) err = ctx->Err() ? ctx->Err() : ErrCanceled;
  hs_err_ = err;
  hs_ = Hs::kDone;
  hs_complete_.store(!err, std::memory_order_release);
  hs_event_.Set();
  co_return err;
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (hs_ != Hs::kDone) co_await HandshakeContext(Context::Background());
  if (hs_ != Hs::kDone) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  if (hs_err_) co_return net::IoResult{0, HandshakeCode()};
  for (;;) {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (read_err_) co_return net::IoResult{0, read_err_};
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (r == 1) {
      // Whole records already here fill the rest of b, with no I/O: a
      // caller with a large buffer reads several at once. A failure after
      // the first shows on the next read.
      while (n < b.size() && (SSL_pending(ssl_) > 0 || FeedRecord())) {
        size_t m = 0;
        ERR_clear_error();
        int rr = SSL_read_ex(ssl_, b.data() + n, b.size() - n, &m);
        if (rr != 1) {
          int e2 = SSL_get_error(ssl_, rr);
          if (e2 == SSL_ERROR_ZERO_RETURN) {
            read_err_ = make_error_code(NetErrc::eof);
          } else if (e2 != SSL_ERROR_WANT_READ) {
            read_err_ = LibraryCode();
          }
          break;
        }
        n += m;
      }
    }
    // A key update answer or an alert; the reader does not wait for it.
    if (TakeOutput()) FlushInBackground();
    if (r == 1) co_return net::IoResult{n, {}};
    if (e == SSL_ERROR_ZERO_RETURN) {
      read_err_ = make_error_code(NetErrc::eof);
      continue;
    }
    if (e == SSL_ERROR_WANT_READ) {
      if (FeedRecord()) continue;
      auto ec = co_await FillInput();
      if (!ec) continue;
      if (IsEOFCode(ec)) {
        read_err_ = make_error_code(RawInput().empty() ? NetErrc::eof : NetErrc::unexpected_eof);
        continue;
      }
      // Time-outs and cancellations leave everything in place.
      co_return net::IoResult{0, ec};
    }
    read_err_ = LibraryCode();
  }
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (hs_ != Hs::kDone) co_await HandshakeContext(Context::Background());
  if (hs_ != Hs::kDone) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  if (hs_err_) co_return net::IoResult{0, HandshakeCode()};
  size_t done = 0;
  while (done < b.size()) {
    if (closed_) co_return Stopped(done, make_error_code(NetErrc::closed));
    if (close_notify_sent_) co_return Stopped(done, make_error_code(TlsErrc::shutdown));
    if (write_err_) co_return Stopped(done, write_err_);
    const size_t w = Seal(b.data() + done, std::min(kMaxPlaintextChunk, b.size() - done), b.size() - done);
    if (write_err_) co_return Stopped(done, write_err_);
    // Encrypted bytes belong to the stream now: a write that stops on a
    // cancellation or time-out sends them first when it is taken up again.
    done += w;
    // Several records go out in one send (a frame header behind a full
    // record would otherwise cost a send of its own).
    if (done == b.size() || out_.Len() >= kFlushAt) {
      if (auto ec = co_await Flush(true, done < b.size())) co_return Stopped(done, ec);
    }
  }
  co_return net::IoResult{done, {}};
}

size_t Conn::Seal(const uint8_t* p, size_t n, size_t left) {
  if (out_.IsEmpty()) {
    // One block for the records up to the next send: grown a record at a
    // time, it copied all it held at each record.
    const size_t plain = std::min(left, kFlushAt);
    const size_t want = plain + (plain / kMaxPlaintextChunk + 1) * kRecordSlack;
    if (spare_.Cap() >= want) {
      out_ = std::move(spare_);
      spare_taken_++;
    }
    Reserve(out_, want);
  }
  size_t w = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, p, n, &w) != 1) {
    write_err_ = LibraryCode();
    w = 0;
  }
  TakeOutput();
  return w;
}

namespace {

size_t Records(size_t n) { return (n + kMaxPlaintextChunk - 1) / kMaxPlaintextChunk; }

// Whether a part with rem bytes still to seal, behind g gathered bytes and
// before after bytes, may be cut so that its own records end where it
// ends: only its head (rem modulo a record) then joins the gathered bytes,
// the rest is sealed where it lies, and the write takes no more records
// than filling every record would. A frame header in front of a 32 KiB
// payload is sealed alone, with no copy of the payload's first record.
bool CutsAtItsEnd(size_t g, size_t rem, size_t after) {
  const size_t head = rem % kMaxPlaintextChunk;
  if (rem < kMaxPlaintextChunk || g + head > kMaxPlaintextChunk) return false;
  const size_t cut = (g + head > 0 ? 1 : 0) + rem / kMaxPlaintextChunk + Records(after);
  return cut <= Records(g + rem + after);
}

}  // namespace

asio::awaitable<net::IoResult> Conn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) co_return co_await Write(parts[0]);
  if (hs_ != Hs::kDone) co_await HandshakeContext(Context::Background());
  if (hs_ != Hs::kDone) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  if (hs_err_) co_return net::IoResult{0, HandshakeCode()};
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // Part i from off on is next; gathered bytes come before it.
  size_t i = 0, off = 0, done = 0, gathered = 0;
  std::unique_ptr<uint8_t[]> gather;  // a record's plaintext from several parts
  for (;;) {
    while (i < parts.size() && off == parts[i].size()) {
      i++;
      off = 0;
    }
    if (i == parts.size() && gathered == 0) break;
    if (closed_) co_return Stopped(done, make_error_code(NetErrc::closed));
    if (close_notify_sent_) co_return Stopped(done, make_error_code(TlsErrc::shutdown));
    if (write_err_) co_return Stopped(done, write_err_);
    const uint8_t* rec = nullptr;
    size_t n = 0;
    const size_t left = i < parts.size() ? parts[i].size() - off : 0;
    if (gathered == 0 && (left >= kMaxPlaintextChunk || i + 1 == parts.size())) {
      // A whole record, the head that leaves the part whole records, or
      // the last part's tail, sealed where it lies.
      rec = parts[i].data() + off;
      n = std::min(left, kMaxPlaintextChunk);
      if (left % kMaxPlaintextChunk && CutsAtItsEnd(0, left, total - done - left)) n = left % kMaxPlaintextChunk;
    } else {
      if (!gather) gather = std::make_unique_for_overwrite<uint8_t[]>(kMaxPlaintextChunk);
      while (i < parts.size() && gathered < kMaxPlaintextChunk) {
        const size_t rem = parts[i].size() - off;
        size_t k = std::min(kMaxPlaintextChunk - gathered, rem);
        if (CutsAtItsEnd(gathered, rem, total - done - gathered - rem)) k = rem % kMaxPlaintextChunk;
        if (k) std::memcpy(gather.get() + gathered, parts[i].data() + off, k);
        gathered += k;
        off += k;
        if (off < parts[i].size()) break;
        i++;
        off = 0;
      }
      rec = gather.get();
      n = gathered;
    }
    const size_t w = Seal(rec, n, total - done);
    if (write_err_) co_return Stopped(done, write_err_);
    // Sealed bytes belong to the stream now, as in Write.
    done += w;
    if (rec == gather.get()) {
      if (w < gathered) std::memmove(gather.get(), gather.get() + w, gathered - w);
      gathered -= w;
    } else {
      off += w;
    }
    if (done == total || out_.Len() >= kFlushAt) {
      if (auto ec = co_await Flush(true, done < total)) co_return Stopped(done, ec);
    }
  }
  co_return net::IoResult{done, {}};
}

std::error_code Conn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  return raw_->Close();
}

std::error_code Conn::CloseWrite() {
  if (closed_) return make_error_code(NetErrc::closed);
  if (!HandshakeComplete()) return make_error_code(TlsErrc::early_close_write);
  if (close_notify_sent_.exchange(true, std::memory_order_acq_rel)) return {};
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  asio::dispatch(GetExecutor(), [self] {
    ERR_clear_error();
    SSL_shutdown(self->ssl_);
    ERR_clear_error();
    if (self->TakeOutput()) self->FlushInBackground();
  });
  return {};
}

asio::awaitable<Result<ConnPtr>> DialContext(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  auto c = Conn::Client(raw, std::move(cfg));
  if (auto err = co_await c->HandshakeContext(std::move(ctx))) {
    raw->Close();
    co_return err;
  }
  co_return c;
}

asio::awaitable<Result<ConnPtr>> AcceptContext(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  auto c = Conn::Server(raw, std::move(cfg));
  if (auto err = co_await c->HandshakeContext(std::move(ctx))) {
    raw->Close();
    co_return err;
  }
  co_return c;
}

}  // namespace veltrane::tls
