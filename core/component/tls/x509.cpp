#include "core/component/tls/x509.h"

#include "core/common/textfmt/textfmt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <ctime>

namespace veltrane::tls {

const Error ErrUnknownAuthority = Error::New("x509: certificate signed by unknown authority");
const Error ErrHostnameMismatch = Error::New("x509: certificate is not valid for the name");
const Error ErrCertificateExpired = Error::New("x509: certificate has expired or is not yet valid");
const Error ErrCertificateInvalid = Error::New("x509: invalid certificate");

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsKeyType(std::string_view t) { return t == "PRIVATE KEY" || EndsWith(t, " PRIVATE KEY"); }

std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Overwrites key material before the memory goes back to the heap.
void Wipe(std::vector<uint8_t>& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

struct WipeBlocks {
  std::vector<PemBlock>& v;
  ~WipeBlocks() {
    for (auto& b : v) Wipe(b.Bytes);
  }
};

}  // namespace

std::vector<PemBlock> DecodePEM(std::string_view text) {
  std::vector<PemBlock> out;
  if (text.empty()) return out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    ERR_clear_error();
    size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE);
    if (ok == 1) {
      PemBlock b;
      b.Type = name;
      b.Headers = header ? header : "";
      b.Bytes.assign(data, data + len);
      out.push_back(std::move(b));
      OPENSSL_secure_free(name);
      OPENSSL_secure_free(header);
      OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    bool more = ERR_GET_REASON(e) != PEM_R_NO_START_LINE && static_cast<size_t>(BIO_pending(bio.get())) < before &&
                BIO_pending(bio.get()) > 0;
    if (!more) break;
  }
  ERR_clear_error();
  return out;
}

std::string EncodePEM(std::string_view type, std::span<const uint8_t> der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  if (!bio || PEM_write_bio(bio.get(), t.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) return {};
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

X509Certificate X509Certificate::Adopt(x509_st* x) {
  X509Certificate c;
  if (!x) return c;
  c.x_ = std::shared_ptr<x509_st>(x, X509_free);
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    c.der_.resize(static_cast<size_t>(n));
    unsigned char* p = c.der_.data();
    i2d_X509(x, &p);
  }
  return c;
}

std::chrono::system_clock::time_point X509Certificate::NotBefore() const {
  return x_ ? AsnTime(X509_get0_notBefore(x_.get())) : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point X509Certificate::NotAfter() const {
  return x_ ? AsnTime(X509_get0_notAfter(x_.get())) : std::chrono::system_clock::time_point{};
}

Result<X509Certificate> ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!x) return Error::New("x509: malformed certificate");
  if (p != der.data() + der.size()) {
    X509_free(x);
    return Error::New("x509: trailing data");
  }
  return X509Certificate::Adopt(x);
}

std::vector<X509Certificate> ParseCertificatesPEM(std::string_view text) {
  std::vector<X509Certificate> out;
  for (const auto& b : DecodePEM(text)) {
    if (b.Type != "CERTIFICATE" || !b.Headers.empty()) continue;
    auto c = ParseCertificate(b.Bytes);
    if (c.ok()) out.push_back(std::move(*c));
  }
  return out;
}

PrivateKey PrivateKey::Adopt(evp_pkey_st* k) {
  PrivateKey p;
  if (k) p.k_ = std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
  return p;
}

Result<std::string> PrivateKey::MarshalPKCS8PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!k_ || !bio || PEM_write_bio_PrivateKey(bio.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Error::New("x509: failed to encode private key");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  std::string out(p, static_cast<size_t>(n));
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return out;
}

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate pair;
  std::vector<std::string> skipped;
  auto cert_blocks = DecodePEM(cert_pem);
  WipeBlocks wipe_certs{cert_blocks};  // a key pasted in the wrong place
  for (auto& b : cert_blocks) {
    if (b.Type == "CERTIFICATE") {
      auto c = ParseCertificate(b.Bytes);
      if (!c.ok()) return Error::Wrap("tls: failed to parse certificate", c.error());
      pair.Certificate.push_back(std::move(*c));
    } else {
      skipped.push_back(b.Type);
    }
  }
  if (pair.Certificate.empty()) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && IsKeyType(skipped[0])) {
      return Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
          "have been switched");
    }
    return Error::Format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: {}",
        textfmt::ListV(skipped));
  }

  skipped.clear();
  auto blocks = DecodePEM(key_pem);
  const PemBlock* key = nullptr;
  for (const auto& b : blocks) {
    if (IsKeyType(b.Type)) {
      key = &b;
      break;
    }
    skipped.push_back(b.Type);
  }
  WipeBlocks wipe_keys{blocks};
  if (!key) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error::New("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error::Format(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
        "the following types: {}",
        textfmt::ListV(skipped));
  }
  EVP_PKEY* k = nullptr;
  if (key->Headers.empty()) {
    const unsigned char* p = key->Bytes.data();
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->Bytes.size()));
  }
  ERR_clear_error();
  if (!k) return Error::New("tls: failed to parse private key");
  pair.PrivateKey = PrivateKey::Adopt(k);
  if (X509_check_private_key(pair.Leaf().Native(), k) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return pair;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

Result<std::shared_ptr<CertPool>> CertPool::NewSystem() {
  auto pool = std::make_shared<CertPool>();
  const char* file = getenv(X509_get_default_cert_file_env());
  if (!file) file = X509_get_default_cert_file();
  const char* dir = getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  struct stat st {};
  bool have = (file && ::stat(file, &st) == 0) || (dir && ::stat(dir, &st) == 0);
  int ok = have ? X509_STORE_set_default_paths(pool->store_) : 0;
  ERR_clear_error();
  if (ok != 1) return Error::New("x509: the system trust store cannot be read");
  return pool;
}

void CertPool::AddCert(const X509Certificate& c) {
  if (!c) return;
  auto digest = Sha256(c.Raw());
  std::lock_guard lk(mu_);
  if (digests_.count(digest)) return;
  // The store takes its own reference and its own lock.
  if (X509_STORE_add_cert(store_, c.Native()) == 1) {
    added_.push_back(c);
    digests_.insert(digest);
  }
  ERR_clear_error();
}

bool CertPool::AppendCertsFromPEM(std::string_view text) {
  bool any = false;
  for (auto& c : ParseCertificatesPEM(text)) {
    AddCert(c);
    any = true;
  }
  return any;
}

size_t CertPool::Len() const {
  std::lock_guard lk(mu_);
  return added_.size();
}

std::vector<X509Certificate> CertPool::Certs() const {
  std::lock_guard lk(mu_);
  return added_;
}

std::shared_ptr<CertPool> SystemCertPool() {
  static const std::shared_ptr<CertPool> pool = [] {
    auto p = CertPool::NewSystem();
    return p.ok() ? *p : std::make_shared<CertPool>();
  }();
  return pool;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

namespace {

Error VerifyFailure(X509_STORE_CTX* ctx, const VerifyOptions& opts, std::chrono::system_clock::time_point now) {
  int err = X509_STORE_CTX_get_error(ctx);
  switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error::WithCause(fmt::format("x509: certificate is not valid for {}", opts.DNSName), ErrHostnameMismatch);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      X509Certificate c;
      if (X509* x = X509_STORE_CTX_get_current_cert(ctx); x && X509_up_ref(x) == 1) c = X509Certificate::Adopt(x);
      bool expired = err == X509_V_ERR_CERT_HAS_EXPIRED;
      auto bound = expired ? c.NotAfter() : c.NotBefore();
      return Error::WithCause(
          fmt::format("x509: certificate has expired or is not yet valid: current time {} is {} {}",
                      textfmt::FormatTime(now, textfmt::Fraction::kNone, true), expired ? "after" : "before",
                      textfmt::FormatTime(bound, textfmt::Fraction::kNone, true)),
          ErrCertificateExpired);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Error::WithCause("x509: certificate signed by unknown authority", ErrUnknownAuthority);
    default:
      return Error::WithCause(fmt::format("x509: {}", X509_verify_cert_error_string(err)), ErrCertificateInvalid);
  }
}

}  // namespace

Result<std::vector<std::vector<X509Certificate>>> Verify(const X509Certificate& leaf, const VerifyOptions& opts) {
  if (!leaf) return Error::New("x509: no certificate to verify");
  auto roots = opts.Roots ? opts.Roots : SystemCertPool();
  auto now = opts.CurrentTime ? opts.CurrentTime() : std::chrono::system_clock::now();

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!ctx || !untrusted) return Error::New("x509: out of memory");
  for (const auto& c : opts.Intermediates) {
    if (c) sk_X509_push(untrusted.get(), c.Native());
  }
  if (X509_STORE_CTX_init(ctx.get(), roots->NativeStore(), leaf.Native(), untrusted.get()) != 1) {
    ERR_clear_error();
    return Error::New("x509: cannot start verification");
  }
  switch (opts.KeyUsage) {
    case ExtKeyUsage::kServerAuth:
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
      break;
    case ExtKeyUsage::kClientAuth:
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
      break;
    case ExtKeyUsage::kAny:
      break;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the pool anchors a chain, as a pinned intermediate or
  // a custom certificate must.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (!opts.DNSName.empty()) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, opts.DNSName.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(param,
                                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, opts.DNSName.data(), opts.DNSName.size());
    }
  }
  ERR_clear_error();
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok != 1) return VerifyFailure(ctx.get(), opts, now);
  std::vector<X509Certificate> chain;
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; got && i < sk_X509_num(got); ++i) {
    X509* x = sk_X509_value(got, i);
    if (X509_up_ref(x) == 1) chain.push_back(X509Certificate::Adopt(x));
  }
  return std::vector<std::vector<X509Certificate>>{std::move(chain)};
}

}  // namespace veltrane::tls
