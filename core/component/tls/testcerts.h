// Certificates for tests: a small PKI made in memory (test builds only).
#pragma once

#include "core/component/tls/x509.h"

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::tls::testcerts {

struct Issued {
  X509Certificate Cert;
  tls::PrivateKey Key;
  std::string CertPEM;
  std::string KeyPEM;
};

struct Spec {
  std::string CommonName;
  // Subject alternative names: host names, or IP literals.
  std::vector<std::string> Names;
  bool IsCA = false;
  bool ClientAuth = false;  // the extended key usage clientAuth instead of serverAuth
  std::chrono::system_clock::duration ValidFor = std::chrono::hours(24 * 365);
  std::chrono::system_clock::duration StartsAgo = std::chrono::hours(1);
  const Issued* Issuer = nullptr;  // self-signed when null
  int Serial = 1;
};

// An ECDSA P-256 certificate and key; throws on failure.
Issued Make(const Spec& s);
// A CA certificate, self-signed or issued by issuer.
Issued MakeCA(std::string cn, const Issued* issuer = nullptr);
// An end-entity certificate for names, for servers or (client_auth) clients.
Issued MakeLeaf(std::string cn, std::vector<std::string> names, const Issued* issuer, bool client_auth = false);

}  // namespace veltrane::tls::testcerts
