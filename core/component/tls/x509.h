// X.509 certificates, private keys, certificate pools, PEM blocks and path
// validation on OpenSSL, behind types that keep OpenSSL out of this header.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;
struct x509_store_st;

namespace veltrane::tls {

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// One PEM block (RFC 7468): its type label, headers (as written) and the
// decoded bytes.
struct PemBlock {
  std::string Type;
  std::string Headers;
  std::vector<uint8_t> Bytes;
};
// Every well-formed block of the text, in order; malformed blocks and text
// between blocks are skipped.
std::vector<PemBlock> DecodePEM(std::string_view text);
std::string EncodePEM(std::string_view type, std::span<const uint8_t> der);

// A parsed certificate; immutable and cheap to copy.
class X509Certificate {
 public:
  X509Certificate() = default;
  // Takes one reference of x.
  static X509Certificate Adopt(x509_st* x);
  // The OpenSSL object (this holds a reference).
  x509_st* Native() const { return x_.get(); }
  // The DER encoding.
  std::span<const uint8_t> Raw() const { return der_; }
  explicit operator bool() const { return x_ != nullptr; }
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  friend bool operator==(const X509Certificate& a, const X509Certificate& b) { return a.der_ == b.der_; }

 private:
  std::shared_ptr<x509_st> x_;
  std::vector<uint8_t> der_;
};

// Exactly one DER certificate, nothing after it.
Result<X509Certificate> ParseCertificate(std::span<const uint8_t> der);
// The certificates of every "CERTIFICATE" block that parses.
std::vector<X509Certificate> ParseCertificatesPEM(std::string_view text);

class PrivateKey {
 public:
  PrivateKey() = default;
  static PrivateKey Adopt(evp_pkey_st* k);
  evp_pkey_st* Native() const { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }
  // PKCS #8 in a "PRIVATE KEY" block.
  Result<std::string> MarshalPKCS8PEM() const;

 private:
  std::shared_ptr<evp_pkey_st> k_;
};

// A certificate chain (leaf first) with the private key of its leaf.
struct Certificate {
  std::vector<X509Certificate> Certificate;
  tls::PrivateKey PrivateKey;
  const X509Certificate& Leaf() const { return Certificate.front(); }
};

// The chain of the "CERTIFICATE" blocks of cert_pem and the first private
// key block of key_pem ("PRIVATE KEY", or a type ending in " PRIVATE KEY"),
// which must belong to the leaf. Errors never quote the inputs.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// A set of trusted certificates. Adding is safe beside concurrent
// verifications: a reader sees a certificate either wholly or not at all.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A new pool with the operating system's trust store (OpenSSL's default
  // file and directory, SSL_CERT_FILE/SSL_CERT_DIR honoured); an error when
  // it cannot be read.
  static Result<std::shared_ptr<CertPool>> NewSystem();

  void AddCert(const X509Certificate& c);
  // Adds every certificate of the text's "CERTIFICATE" blocks; whether any
  // was added.
  bool AppendCertsFromPEM(std::string_view text);
  // Certificates added by AddCert/AppendCertsFromPEM (the system store's
  // are not counted).
  size_t Len() const;
  std::vector<X509Certificate> Certs() const;
  x509_store_st* NativeStore() const { return store_; }

 private:
  x509_store_st* store_;
  mutable std::mutex mu_;
  std::vector<X509Certificate> added_;
  std::set<std::array<uint8_t, 32>> digests_;  // of added_, to skip duplicates
};

// The operating system's trust store, read once; an empty pool when it
// cannot be read.
std::shared_ptr<CertPool> SystemCertPool();

enum class ExtKeyUsage { kServerAuth, kClientAuth, kAny };

struct VerifyOptions {
  // The name the leaf must be valid for (a host name or an IP literal);
  // empty skips the name check.
  std::string DNSName;
  std::vector<X509Certificate> Intermediates;
  // Null means SystemCertPool(). Every certificate of the pool is a trust
  // anchor, self-signed or not.
  std::shared_ptr<CertPool> Roots;
  // Null means the system clock.
  TimeSource CurrentTime;
  ExtKeyUsage KeyUsage = ExtKeyUsage::kServerAuth;
};

// Kinds of verification failures, for Is.
extern const Error ErrUnknownAuthority;    // "x509: certificate signed by unknown authority"
extern const Error ErrHostnameMismatch;    // "x509: certificate is not valid for ..."
extern const Error ErrCertificateExpired;  // "x509: certificate has expired or is not yet valid: ..."
extern const Error ErrCertificateInvalid;  // other failures: "x509: <reason>"

// X.509 path validation (RFC 5280) of leaf; the verified chain (leaf first,
// anchor last) or an error of one of the kinds above.
Result<std::vector<std::vector<X509Certificate>>> Verify(const X509Certificate& leaf, const VerifyOptions& opts);

// SHA-256 of b.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b);

}  // namespace veltrane::tls
