#include "core/component/ca/ca.h"

#include "core/common/fswatch/fswatch.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/component/ca/clock.h"
#include "core/component/ca/embedded.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

namespace veltrane::ca {
namespace {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A value that holds PEM armour or spans lines is key or certificate
// material, never a path: it must not reach file names or path errors.
bool LooksLikeMaterial(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos;
}

// The start of a refused text, enough to recognise what it was.
std::string Preview(std::string_view text) {
  constexpr size_t kMax = 32;
  size_t end = std::min(text.size(), text.find_first_of("\r\n"));
  bool cut = end < text.size();
  if (end > kMax) {
    end = kMax;
    cut = true;
    // Never split a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out(text.substr(0, end));
  if (cut) out += "...";
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error::Wrap(fmt::format("read {} file", what), Error(std::error_code(errno, std::system_category())));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return Error::Wrap(fmt::format("read {} file", what), Error(std::error_code(err, std::system_category())));
  return out;
}

Result<std::string> SafePathOf(std::string_view text, std::string_view what, const constant::PathSettings& paths) {
  if (LooksLikeMaterial(text)) return Error::Format("{} text is not a file path", what);
  std::string p = paths.Resolve(text);
  if (!paths.IsSafePath(p)) return paths.ErrNotSafePath(fmt::format("({} path)", what)).ToError();
  return p;
}

namespace {

Error PathFailure(const Error& format_err, const Error& path_err) {
  return Error::WithCause(fmt::format("parse certificate failed, maybe format error:{}, or path error: {}",
                                      format_err.Message(), path_err.Message()),
                          path_err);
}

Result<tls::Certificate> LoadPairFiles(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadFile(cert_path, "certificate");
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_path, "private key");
  if (!key.ok()) return key.error();
  auto pair = tls::X509KeyPair(*cert, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

// A pair read from files, reloaded when either changes.
struct WatchedPair {
  std::string cert_path, key_path;
  mutable std::shared_mutex mu;
  tls::CertificatePtr pair;
  std::shared_ptr<fswatch::Watcher> watcher;

  ~WatchedPair() {
    if (watcher) watcher->Close();
  }
  void Reload() {
    auto fresh = LoadPairFiles(cert_path, key_path);
    // A half-written or mismatched pair keeps the one in use.
    if (!fresh.ok()) return;
    auto p = std::make_shared<const tls::Certificate>(std::move(*fresh));
    std::unique_lock lk(mu);
    pair = std::move(p);
  }
  tls::CertificatePtr Current() const {
    std::shared_lock lk(mu);
    return pair;
  }
};

const char* const kBrowserFingerprints[] = {"qq",     "360",    "ios",     "edge",    "chrome",
                                            "random", "safari", "android", "firefox", "randomized"};

}  // namespace

StoreSwitches StoreSwitches::FromEnv(const EnvLookup& env) {
  StoreSwitches s;
  s.DisableEmbedCA = constant::ParseBoolTrue(env("DISABLE_EMBED_CA").value_or(""));
  s.DisableSystemCA = constant::ParseBoolTrue(env("DISABLE_SYSTEM_CA").value_or(""));
  return s;
}

StoreSwitches StoreSwitches::FromProcessEnv() { return FromEnv(ProcessEnv); }

const std::vector<tls::X509Certificate>& EmbeddedCertificates() {
  static const std::vector<tls::X509Certificate> certs = tls::ParseCertificatesPEM(EmbeddedBundle());
  return certs;
}

CertStore::CertStore(StoreSwitches s) : switches_(s) {}

std::shared_ptr<tls::CertPool> CertStore::Build() const {
  std::shared_ptr<tls::CertPool> pool;
  if (!switches_.DisableSystemCA) {
    auto sys = tls::CertPool::NewSystem();
    if (sys.ok()) pool = *sys;
  }
  if (!pool) pool = std::make_shared<tls::CertPool>();
  if (!switches_.DisableEmbedCA) {
    for (const auto& c : EmbeddedCertificates()) pool->AddCert(c);
  }
  return pool;
}

std::shared_ptr<tls::CertPool> CertStore::GetCertPool() {
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = Build();
  return pool_;
}

bool CertStore::Built() {
  std::lock_guard lk(mu_);
  return pool_ != nullptr;
}

Error CertStore::AddCertificate(std::string_view text) {
  if (text.empty()) return Error::New("certificate is empty");
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = Build();
  if (pool_->AppendCertsFromPEM(text)) return {};
  auto der =
      tls::ParseCertificate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!der.ok()) return Error::New("add certificate failed");
  pool_->AddCert(*der);
  return {};
}

void CertStore::ResetCertificate() {
  // Built again on first use: parsing the roots is slow under OpenSSL 3,
  // and a configuration that verifies nothing should not wait for it.
  std::lock_guard lk(mu_);
  pool_.reset();
}

CertStore& Store() {
  static CertStore store(StoreSwitches::FromProcessEnv());
  return store;
}

std::shared_ptr<tls::CertPool> GetCertPool() { return Store().GetCertPool(); }
Error AddCertificate(std::string_view text) { return Store().AddCertificate(text); }
void ResetCertificate() { Store().ResetCertificate(); }

void ApplyCustomCertificates(CertStore& store, const std::vector<std::string>& texts) {
  store.ResetCertificate();
  for (const auto& text : texts) {
    if (auto err = store.AddCertificate(text)) log::Warnln("{}\nadd error: {}", Preview(text), err.Message());
  }
}

void ApplyCustomCertificates(const std::vector<std::string>& texts) { ApplyCustomCertificates(Store(), texts); }

std::shared_ptr<tls::CertPool> ZeroTrustPool() {
  static const std::shared_ptr<tls::CertPool> pool = []() -> std::shared_ptr<tls::CertPool> {
    const auto& certs = EmbeddedCertificates();
    if (certs.empty()) return nullptr;
    auto p = std::make_shared<tls::CertPool>();
    for (const auto& c : certs) p->AddCert(c);
    return p;
  }();
  return pool;
}

Error FingerprintVerifier::Verify(const std::vector<tls::X509Certificate>& chain, const std::string& name) const {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (tls::Sha256(chain[i].Raw()) != pin_) continue;
    // The pinned leaf is trusted as it is.
    if (i == 0) return {};
    auto root = std::make_shared<tls::CertPool>();
    root->AddCert(chain[i]);
    tls::VerifyOptions o;
    o.DNSName = name;
    o.Intermediates.assign(chain.begin() + 1, chain.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    o.Roots = root;
    o.CurrentTime = time_;
    auto r = tls::Verify(chain[0], o);
    return r.ok() ? Error() : r.error();
  }
  return Error::New("certificate fingerprints do not match");
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, tls::TimeSource time) {
  for (const char* name : kBrowserFingerprints) {
    if (fingerprint == name) {
      return Error::New(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`");
    }
  }
  std::string hex;
  for (char c : fingerprint) {
    if (c != ':') hex.push_back(c);
  }
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = hex.size();
  while (b < e && space(static_cast<unsigned char>(hex[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(hex[e - 1]))) --e;
  hex = hex.substr(b, e - b);
  std::vector<uint8_t> pin(hex.size() / 2);
  if (auto err = utils::detail::HexDecode(hex, pin)) return Error::Wrap("fingerprint string decode error", err);
  if (pin.size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");
  std::array<uint8_t, 32> digest{};
  std::copy(pin.begin(), pin.end(), digest.begin());
  return FingerprintVerifier(digest, std::move(time));
}

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  auto d = tls::Sha256(der);
  return utils::detail::HexEncode(d);
}

std::function<Error(const tls::ConnectionState&)> NewNameCertVerifier(std::string name,
                                                                      std::shared_ptr<tls::CertPool> roots,
                                                                      tls::TimeSource time) {
  return [name = std::move(name), roots = std::move(roots), time = std::move(time)](const tls::ConnectionState& s) {
    if (s.PeerCertificates.empty()) return Error::New("tls: no peer certificates");
    tls::VerifyOptions o;
    o.DNSName = name;
    o.Intermediates.assign(s.PeerCertificates.begin() + 1, s.PeerCertificates.end());
    o.Roots = roots;
    o.CurrentTime = time;
    auto r = tls::Verify(s.PeerCertificates.front(), o);
    return r.ok() ? Error() : r.error();
  };
}

Result<std::shared_ptr<tls::Config>> GetTLSConfig(Option opt) {
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<tls::Config>();
  cfg->Time = [] { return Now(); };
  // Building the system's roots costs about 100 ms once per process.
  const bool verifiesNothing =
      cfg->InsecureSkipVerify && !opt.LaterChecks && opt.Fingerprint.empty() && opt.NameCertVerify.empty();
  std::shared_ptr<tls::CertPool> roots;
  if (!verifiesNothing) roots = opt.ZeroTrust ? ZeroTrustPool() : GetCertPool();
  cfg->RootCAs = roots;
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!v.ok()) return v.error();
    cfg->VerifyConnection = [v = *v, name = opt.NameCertVerify](const tls::ConnectionState& s) {
      return v.Verify(s.PeerCertificates, name.empty() ? s.ServerName : name);
    };
    cfg->InsecureSkipVerify = true;
  } else if (!opt.NameCertVerify.empty()) {
    cfg->VerifyConnection = NewNameCertVerifier(opt.NameCertVerify, roots, cfg->Time);
    cfg->InsecureSkipVerify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader.ok()) return loader.error();
    cfg->GetClientCertificate = [l = *loader](const tls::CertificateRequestInfo&) { return l(); };
  }
  return cfg;
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key) {
  return NewTLSKeyPairLoader(certificate, private_key, constant::Path());
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                          const constant::PathSettings& paths) {
  RandomKeyPair generated;
  if (certificate.empty() && private_key.empty()) {
    auto r = NewRandomTLSKeyPair("rsa");
    if (!r.ok()) return r.error();
    generated = std::move(*r);
    certificate = generated.CertificatePEM;
    private_key = generated.PrivateKeyPEM;
  }
  auto pair = tls::X509KeyPair(certificate, private_key);
  if (!generated.PrivateKeyPEM.empty()) {
    OPENSSL_cleanse(generated.PrivateKeyPEM.data(), generated.PrivateKeyPEM.size());
  }
  if (pair.ok()) {
    auto fixed = std::make_shared<const tls::Certificate>(std::move(*pair));
    return KeyPairLoader([fixed]() -> Result<tls::CertificatePtr> { return fixed; });
  }
  const Error format_err = pair.error();

  auto cert_path = SafePathOf(certificate, "certificate", paths);
  if (!cert_path.ok()) return PathFailure(format_err, cert_path.error());
  auto key_path = SafePathOf(private_key, "private key", paths);
  if (!key_path.ok()) return PathFailure(format_err, key_path.error());
  auto loaded = LoadPairFiles(*cert_path, *key_path);
  if (!loaded.ok()) return PathFailure(format_err, loaded.error());

  auto state = std::make_shared<WatchedPair>();
  state->cert_path = *cert_path;
  state->key_path = *key_path;
  state->pair = std::make_shared<const tls::Certificate>(std::move(*loaded));
  std::weak_ptr<WatchedPair> weak = state;
  auto watcher =
      fswatch::Watcher::Start(runtime::BackgroundExecutor(), {*cert_path, *key_path}, [weak](const std::string&) {
        if (auto s = weak.lock()) s->Reload();
      });
  // Without a watcher the pair is served as loaded.
  if (watcher.ok()) state->watcher = *watcher;
  return KeyPairLoader([state]() -> Result<tls::CertificatePtr> { return state->Current(); });
}

Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view text) {
  return LoadCertificates(text, constant::Path());
}

Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view text, const constant::PathSettings& paths) {
  auto pool = std::make_shared<tls::CertPool>();
  if (pool->AppendCertsFromPEM(text)) return pool;
  const Error format_err = Error::New(fmt::format("invalid certificate: {}", Preview(text)));
  auto path = SafePathOf(text, "certificate", paths);
  if (!path.ok()) return PathFailure(format_err, path.error());
  auto data = ReadFile(*path, "certificate");
  if (!data.ok()) return PathFailure(format_err, data.error());
  // A readable file without certificates gives an empty pool.
  pool->AppendCertsFromPEM(*data);
  return pool;
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  EVP_PKEY* raw_key = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (key_type == "ed25519") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    md = nullptr;
  } else if (key_type == "p256") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == "p384") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  ERR_clear_error();
  if (!raw_key) return Error::New("x509: key generation failed");
  auto key = tls::PrivateKey::Adopt(raw_key);

  X509* x = X509_new();
  if (!x) return Error::New("x509: out of memory");
  auto cert_owner = tls::X509Certificate::Adopt(x);  // frees x on every path
  auto now = std::chrono::system_clock::now();
  auto year = std::chrono::hours(24 * 365);
  time_t not_before = std::chrono::system_clock::to_time_t(now - year);
  time_t not_after = std::chrono::system_clock::to_time_t(now + year);
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &not_before) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), 0, 0, &not_after) != nullptr && X509_set_pubkey(x, raw_key) == 1;
  // Subject and issuer stay empty; the template is its own parent.
  ok = ok && X509_sign(x, raw_key, md) > 0;
  ERR_clear_error();
  if (!ok) return Error::New("x509: failed to sign the certificate");
  if (X509_up_ref(x) != 1) return Error::New("x509: out of memory");
  auto cert = tls::X509Certificate::Adopt(x);  // DER taken after signing

  RandomKeyPair out;
  out.CertificatePEM = tls::EncodePEM("CERTIFICATE", cert.Raw());
  auto key_pem = key.MarshalPKCS8PEM();
  if (!key_pem.ok()) return key_pem.error();
  out.PrivateKeyPEM = std::move(*key_pem);
  out.Fingerprint = CalculateFingerprint(cert.Raw());
  if (out.CertificatePEM.empty()) return Error::New("x509: failed to encode the certificate");
  return out;
}

}  // namespace veltrane::ca
