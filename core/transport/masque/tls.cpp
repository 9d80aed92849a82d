#include "core/transport/masque/tls.h"

#include "core/component/tls/x509.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace veltrane::transport::masque {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> PrivateKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<EVP_PKEY, Free>(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size())));
}

std::unique_ptr<EVP_PKEY, Free> PublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<EVP_PKEY, Free>(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

std::string KeyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, size_t(n));
}

std::string CertPEM(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, Free> x(d2i_X509(nullptr, &p, long(der.size())));
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, size_t(n));
}

}  // namespace

Result<std::vector<uint8_t>> GenerateCert(std::span<const uint8_t> privateKeyDER) {
  auto key = PrivateKey(privateKeyDER);
  if (!key) return Error::New("x509: not an ECDSA private key");
  std::unique_ptr<X509, Free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 1, 0, &now);
  X509_set_pubkey(x.get(), key.get());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Error::New("x509: signing the certificate failed");
  unsigned char* out = nullptr;
  const int n = i2d_X509(x.get(), &out);
  if (n <= 0) return Error::New("x509: encoding the certificate failed");
  std::vector<uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Error VerifyPinned(const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> pinned) {
  auto want = PublicKey(pinned);
  std::vector<Error> errs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, Free> x(d2i_X509(nullptr, &p, long(der.size())));
    EVP_PKEY* got = x ? X509_get0_pubkey(x.get()) : nullptr;
    if (!got || EVP_PKEY_base_id(got) != EVP_PKEY_EC) {
      errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
      continue;
    }
    if (!want || EVP_PKEY_eq(got, want.get()) != 1)
      errs.push_back(Error::New("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
  }
  if (chain.empty()) errs.push_back(Error::New("x509: the server sent no certificate"));
  return errs.empty() ? Error{} : Error::Join(errs);
}

Result<TLSSettings> PrepareTlsConfig(const Keys& keys, const std::string& serverName, bool insecure) {
  auto cert = GenerateCert(keys.privateKey);
  if (!cert) return Error::Format("failed to generate cert: {}", cert.error().Message());
  auto key = PrivateKey(keys.privateKey);
  const std::string keyPEM = KeyPEM(key.get());
  TLSSettings out;
  out.quic.serverName = serverName;
  out.quic.alpn = {"h3"};
  out.quic.insecureSkipVerify = true;  // the pin replaces the chain check
  out.quic.certChain = {*cert};
  out.quic.keyPEM = keyPEM;
  auto pinned = keys.publicKey;
  std::function<Error(const std::vector<std::vector<uint8_t>>&)> pin;
  if (!insecure) pin = [pinned](const std::vector<std::vector<uint8_t>>& raw) { return VerifyPinned(raw, pinned); };
  out.quic.verifyPeer = pin;

  auto pair = tls::X509KeyPair(CertPEM(*cert), keyPEM);
  if (!pair) return Error::Format("failed to generate cert: {}", pair.error().Message());
  out.tcp = std::make_shared<tls::Config>();
  out.tcp->ServerName = serverName;
  out.tcp->NextProtos = {"h2"};
  out.tcp->InsecureSkipVerify = true;
  out.tcp->Certificates = {*pair};
  out.tcp->MinVersion = tls::VersionTLS12;
  if (pin)
    out.tcp->VerifyPeerCertificate = [pin](const std::vector<std::vector<uint8_t>>& raw,
                                          const std::vector<std::vector<tls::X509Certificate>>&) { return pin(raw); };
  return out;
}

}  // namespace veltrane::transport::masque
