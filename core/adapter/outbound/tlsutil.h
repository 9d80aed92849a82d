// TLS client settings of the outbounds that wrap their server connection in
// plain TLS (HTTP, SOCKS5).
#pragma once

#include "core/common/errors/error.h"

#include <memory>
#include <string>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::adapter::outbound {

struct ClientTLSOptions {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string NameCertVerify;
  std::string Certificate;
  std::string PrivateKey;
};

// The settings completed with the engine's trust store, pinning, the name
// check and the client certificate.
Result<std::shared_ptr<tls::Config>> NewClientTLSConfig(const ClientTLSOptions& o);

}  // namespace veltrane::adapter::outbound
