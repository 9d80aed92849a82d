// A tls::Config as the QUIC layer's TLS settings: mapped once here, so
// every QUIC client and server reads the same fields the same way.
#pragma once

#include "core/common/quic/quic.h"
#include "core/component/tls/config.h"

namespace veltrane::quictls {

// QUIC's TLS is 1.3 only; version bounds, cipher suites and curves are the
// engine's own. ECH settings fail: GnuTLS has no ECH. VerifyConnection
// runs on the peer's chain and the configured server name (the connection's
// other state is not known there).
Result<quic::TLSSettings> FromTLSConfig(const tls::Config& c);

}  // namespace veltrane::quictls
