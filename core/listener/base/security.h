// What the protocol listeners share before their protocol sees a byte: the
// TLS server settings block and the rule that at most one security mode is
// set.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/quic/quic.h"
#include "core/component/tls/config.h"
#include "core/listener/config/config.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener {

using ServerTLSKeys = config::ServerTLSKeys;

struct ServerTLS {
  std::shared_ptr<tls::Config> Config;
  // Both certificate and private-key were given: the "certificate" mode.
  bool HaveCertificate = false;
};

// The engine clock; with both key texts, the watched pair of the loader as
// the certificate source and then the ECH keys; the client-auth mode (none
// with client-auth-cert becomes require-and-verify) and, for the verifying
// modes, the client CA pool. With requireCertificateForClientAuth (the
// AnyTLS, Trojan, VLESS and VMess listeners) a mode without a certificate
// is "client-auth requires certificate".
Result<ServerTLS> NewServerTLS(const ServerTLSKeys& keys, bool requireCertificateForClientAuth);

struct SecurityModes {
  bool Certificate = false;
  bool Reality = false;
  bool TLSMirror = false;
  bool ShadowTLS = false;
  bool ResTLS = false;
  bool JLS = false;
};
// More than one set: "security modes are mutually exclusive: " and the
// names in the order certificate, reality, tlsmirror, shadow-tls, res-tls,
// jls, joined with ", ".
Error CheckSecurityModes(const SecurityModes& m);

// The TLS of a QUIC protocol server: always the key-pair loader's pair (a
// new self-signed one when both texts are empty), the client-auth policy
// (the verifying modes check the chain against client-auth-cert) and alpn.
// An ech-key fails with "ECH is not supported over QUIC".
Result<quic::TLSSettings> NewQUICServerTLS(const ServerTLSKeys& keys, std::vector<std::string> alpn);

}  // namespace veltrane::listener
