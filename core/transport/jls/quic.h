// JLS as the TLS of a QUIC connection: the own engine's TLS 1.3 handshake
// run in QUIC's crypto streams (messages per encryption level without
// records, the secrets installed into ngtcp2, the transport parameters
// extension), with the same authenticator as over TCP.
#pragma once

#include "core/common/quic/tls_engine.h"
#include "core/transport/jls/jls.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::jls {

// A client's engine: the own hello (server name, none for an IP address,
// and ALPN from the dial's TLS settings) with its random sealed for user. A server whose
// ServerHello random does not open fails the handshake with "tls: jls
// authentication failed"; no certificate is checked.
std::shared_ptr<quic::TLSEngine> NewQUICClientEngine(Config user);

struct QUICServerConfig {
  std::string ServerName;  // the name a ClientHello must carry (empty: none)
  std::vector<Config> Users;  // none: every client is refused
};
// A server's engine: a fresh self-signed P-256 certificate for all its
// listeners (their own pair is not used), the ALPN of each listener's
// settings. A client whose first ClientHello names another server or no
// user is refused before anything is sent to it, so the listener's
// forwardRefused takes it. "jls: username is required", "jls: password
// is required".
Result<std::shared_ptr<quic::TLSEngine>> NewQUICServerEngine(QUICServerConfig cfg);

}  // namespace veltrane::transport::jls
