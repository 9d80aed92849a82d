// The TLS settings of every MASQUE connection: a client certificate made
// from the user's ECDSA key, and the service trusted by one pinned ECDSA
// public key instead of certificate authorities.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/quic/quic.h"
#include "core/component/tls/config.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::masque {

// An ECDSA key pair as the outbound holds it.
struct Keys {
  std::vector<uint8_t> privateKey;  // SEC 1 DER
  std::vector<uint8_t> publicKey;   // the service's, PKIX DER
};

// "failed to decode/parse private key", "failed to parse public key",
// "failed to assert public key as ECDSA" are the outbound's; these take
// DER that parsed.
//
// A certificate for the key's public half signed by the key itself: serial
// 0, valid from now for 24 hours, nothing else set; DER.
Result<std::vector<uint8_t>> GenerateCert(std::span<const uint8_t> privateKeyDER);

// Every certificate of chain must carry pinned as its key: a key that is
// not ECDSA fails with "x509: cannot verify signature: algorithm
// unimplemented", another key with "remote endpoint has a different public
// key than what we trust"; the failures are joined by line feeds.
Error VerifyPinned(const std::vector<std::vector<uint8_t>>& chain, std::span<const uint8_t> pinned);

struct TLSSettings {
  quic::TLSSettings quic;             // HTTP/3: ALPN "h3"
  std::shared_ptr<tls::Config> tcp;   // HTTP/2 over TLS: ALPN "h2"
};

// "failed to generate cert: %v" is the only failure. insecure drops the pin
// check (no check at all).
Result<TLSSettings> PrepareTlsConfig(const Keys& keys, const std::string& serverName, bool insecure);

}  // namespace veltrane::transport::masque
