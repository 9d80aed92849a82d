// The TLS layer of the SOCKS, HTTP and mixed ports: a certificate pair
// (PEM text or a file under the home directory's safe paths) and the
// client-certificate policy. Accepted connections handshake on first use.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"

#include <string_view>
#include <vector>

namespace veltrane::listener {

// Leaves the listeners alone when the record asks for no TLS; otherwise
// wraps each so that its connections speak TLS (the keys are loaded once
// for all), or fails with the error of loading them. With ECH keys
// (`ech-key`: PEM text or a watched file) the own TLS 1.3 server answers.
// With a REALITY key the REALITY layer wraps them instead; its real site is
// dialled through tunnel (with the record's proxy).
Error WrapTLS(std::vector<net::ListenerPtr>& ls, const AuthServer& config, constant::TunnelPtr tunnel = nullptr);

// The policy of a client-auth-type word: "request", "require-any",
// "verify-if-given", "require-and-verify", any other asks for none; none
// becomes require-and-verify when client certificates are given.
tls::ClientAuthType ParseClientAuthType(std::string_view type, bool haveClientCerts);

}  // namespace veltrane::listener
