// The trust store every outgoing TLS connection verifies against, the
// completion of client TLS configurations (roots, pinning, name checks,
// client certificates), and the key pairs servers present: loaded from PEM
// text or files (reloaded when the files change) or generated.
#pragma once

#include "core/component/tls/config.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {
class PathSettings;
}

namespace veltrane::ca {

// The switches read once at start: DISABLE_EMBED_CA, DISABLE_SYSTEM_CA.
struct StoreSwitches {
  bool DisableEmbedCA = false;
  bool DisableSystemCA = false;
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
  static StoreSwitches FromEnv(const EnvLookup& env);
  static StoreSwitches FromProcessEnv();
};

// The store: one current pool behind its own lock. The pool is built on
// first use from the system's roots and the embedded bundle (each unless
// switched off); additions go into the current pool, which configurations
// already hold, and a reset makes later configurations get a new one
// (built when first asked for).
class CertStore {
 public:
  explicit CertStore(StoreSwitches s);
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  std::shared_ptr<tls::CertPool> GetCertPool();
  // Whether the current pool has been built.
  bool Built();
  // "certificate is empty"; every PEM certificate of the text, else the text
  // as one DER certificate, else "add certificate failed".
  Error AddCertificate(std::string_view text);
  void ResetCertificate();

 private:
  std::shared_ptr<tls::CertPool> Build() const;
  const StoreSwitches switches_;
  std::mutex mu_;
  std::shared_ptr<tls::CertPool> pool_;
};

// The process-wide store, with the switches of the environment.
CertStore& Store();
std::shared_ptr<tls::CertPool> GetCertPool();
Error AddCertificate(std::string_view text);
void ResetCertificate();

// The custom certificates of a configuration: the store is reset and each
// text added in order; a refused one is logged as a warning "<text>\nadd
// error: <error>" with the text cut short (it may be a key pasted in the
// wrong place) and the rest go on.
void ApplyCustomCertificates(CertStore& store, const std::vector<std::string>& texts);
void ApplyCustomCertificates(const std::vector<std::string>& texts);

// The embedded bundle's certificates, parsed once.
const std::vector<tls::X509Certificate>& EmbeddedCertificates();
// The embedded bundle alone, built once; null when it holds no certificate
// (a null root pool means the library's default roots).
std::shared_ptr<tls::CertPool> ZeroTrustPool();

// Pins a SHA-256 certificate fingerprint.
class FingerprintVerifier {
 public:
  FingerprintVerifier(std::array<uint8_t, 32> pin, tls::TimeSource time) : pin_(pin), time_(std::move(time)) {}
  // A pinned leaf passes at once, whatever its name and dates; a pinned
  // certificate further up must anchor a valid chain for name at the
  // current time; no match is "certificate fingerprints do not match".
  Error Verify(const std::vector<tls::X509Certificate>& chain, const std::string& name) const;
  const std::array<uint8_t, 32>& Pin() const { return pin_; }

 private:
  std::array<uint8_t, 32> pin_;
  tls::TimeSource time_;
};

// 64 hexadecimal digits of either case; colons and surrounding white space
// are allowed. A browser fingerprint name is refused with a hint.
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, tls::TimeSource time);
// SHA-256 of a DER certificate as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// A check of the server's chain against name instead of the connection's
// server name, with roots (null: the library's default roots).
std::function<Error(const tls::ConnectionState&)> NewNameCertVerifier(std::string name,
                                                                      std::shared_ptr<tls::CertPool> roots,
                                                                      tls::TimeSource time);

struct Option {
  std::shared_ptr<tls::Config> TLSConfig;
  std::string Fingerprint;
  std::string NameCertVerify;
  bool ZeroTrust = false;
  std::string Certificate;
  std::string PrivateKey;
  // Whether the caller may still check the server against the roots after
  // this (ECH: a refused one is verified even when verification is
  // skipped). When not, a configuration that skips verification with
  // neither a pin nor a name check gets no roots: the store is not built
  // for a configuration that verifies nothing.
  bool LaterChecks = true;
};

// Completes opt.TLSConfig in place (a new one when absent): the engine
// clock, the roots, pinning or a name check, and the client certificate.
Result<std::shared_ptr<tls::Config>> GetTLSConfig(Option opt);

// Returns the current pair; the pairs it hands out never change.
using KeyPairLoader = std::function<Result<tls::CertificatePtr>()>;

// From PEM texts, from files (resolved against the home directory, inside
// the safe paths, watched and reloaded; a failed reload keeps the previous
// pair), or a new self-signed RSA pair when both are empty. Errors never
// quote the texts: a text that is not PEM may be a key.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key);
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                          const constant::PathSettings& paths);

// A pool of the text's PEM certificates, or of a safe file's.
Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view text);
Result<std::shared_ptr<tls::CertPool>> LoadCertificates(std::string_view text, const constant::PathSettings& paths);

// The whole file; errors read "read <what> file: <cause>".
Result<std::string> ReadFile(const std::string& path, std::string_view what);
// The safe path a text names, or why it names none. The errors say which
// option failed ("<what> text is not a file path" for PEM armour or several
// lines), never the text: it may be key material.
Result<std::string> SafePathOf(std::string_view text, std::string_view what, const constant::PathSettings& paths);

struct RandomKeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  std::string Fingerprint;
};
// "rsa" (also for any unknown type), "ed25519", "p256" or "p384": a
// self-signed certificate valid for a year either side of now.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

}  // namespace veltrane::ca
