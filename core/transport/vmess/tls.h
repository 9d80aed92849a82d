// The TLS layer of the stream transports: one record picks plain TLS (on
// OpenSSL), a browser-shaped or ECH hello (the own engine), REALITY, or one
// of the camouflage layers, and the wrapper turns a dialed connection into
// the client connection the protocol runs over.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/config.h"
#include "core/component/tls/reality.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/tlsmirror/tlsmirror.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::transport::vmess {

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string FingerPrint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser profile name
  std::optional<std::vector<std::string>> NextProtos;  // absent is not empty
  ech::ConfigPtr ECH;
  std::shared_ptr<const shadowtls::Config> ShadowTLS;
  std::shared_ptr<const restls::ClientConfig> Restls;
  std::optional<jls::Config> JLS;
  std::optional<tls::RealityConfig> Reality;
  std::shared_ptr<const tlsmirror::Config> TLSMirror;
  tlsmirror::EnrollmentDialer TLSMirrorDialer;

  // A new standard client configuration: server name, verification switch,
  // ALPN, then the store (none when nothing is verified: verification
  // skipped, no pin, no name check, no ECH), pin, name check and client
  // certificate.
  Result<std::shared_ptr<tls::Config>> ToStdConfig() const;
};

inline constexpr const char* kRealityNeedsFingerprint =
    "REALITY needs a browser ClientHello: set client-fingerprint (for example \"chrome\")";

// The first layer set, in the order ShadowTLS, Restls, JLS, TLSMirror, then
// REALITY or TLS; the handshake runs under ctx. Nothing is closed on failure.
asio::awaitable<Result<net::ConnPtr>> StreamTLSConn(Context::Ptr ctx, net::ConnPtr conn, const TLSConfig& cfg);

}  // namespace veltrane::transport::vmess
