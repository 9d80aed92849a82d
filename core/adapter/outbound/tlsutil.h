// The TLS client keys a proxy record shares with every protocol that puts
// TLS under its own handshake, and the client settings made from them.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/structure/structure.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::adapter::outbound {

// The certificate keys; a protocol's option record embeds it beside its own
// TLS switch and server-name key, which differ between protocols.
struct TLSOptions {
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;  // pin of the server certificate (SHA-256)
  std::string Certificate;  // client certificate: PEM text or a file path
  std::string PrivateKey;
  static void Describe(structure::Record<TLSOptions>& r);
};

// The client settings for serverName with ALPN nextProtos, completed with
// the engine's trust store, pinning, the name check and the client
// certificate.
Result<std::shared_ptr<tls::Config>> NewClientTLSConfig(std::string serverName, const TLSOptions& o,
                                                        std::vector<std::string> nextProtos = {});

}  // namespace veltrane::adapter::outbound
