// The JLS pieces that tests and fuzzers reach: the ALPN rewrite of a
// browser hello, the reserved random endings and the decoy request's cookie.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/tls/config.h"
#include "core/component/tls/hello.h"
#include "core/transport/jls/jls.h"

#include <memory>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::jls {

// The configured ALPN list in a profile's hello: the ALPN extension takes
// the list (dropped when it is empty, appended last when missing), the
// application settings extensions go unless "h2" is in the list.
void overrideUTLSALPN(tls::own::hello::Layout& l, const std::vector<std::string>& alpn);

// Whether a random ends in a value TLS 1.3 gives meaning to (the two
// downgrade sentinels, the HelloRetryRequest random's tail).
bool reservedEnding(std::span<const uint8_t, 32> random);

// "padding=" and 30 to 61 zeros.
std::string PaddingCookie();

// The server's check of a ClientHello message: the server name must be
// requiredName, then the first user whose key opens the random;
// ErrJLSAuthFailed otherwise.
Result<Config> checkClientHello(const std::vector<Config>& users, const std::string& requiredName,
                                std::span<const uint8_t> hello, const std::string& name);
// Seals the random of a ServerHello message for user.
Error sealServerHello(const Config& user, std::vector<uint8_t>& sh);
// A server configuration with a fresh self-signed P-256 certificate, TLS 1.3
// only, no tickets.
Result<std::shared_ptr<tls::Config>> selfSignedConfig(std::vector<std::string> alpn);

}  // namespace veltrane::transport::jls
