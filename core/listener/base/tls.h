// The TLS layer of the SOCKS, HTTP and mixed ports: a certificate pair
// (PEM text or a file under the home directory's safe paths) and the
// client-certificate policy. Accepted connections handshake on first use.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/listener/base/listen.h"

#include <string_view>

namespace veltrane::listener {

// l itself when the record asks for no TLS; otherwise a listener whose
// connections speak TLS, or the error of loading the keys. The REALITY
// layer and server ECH keys are refused: this engine has no server side
// for them.
Result<net::ListenerPtr> WrapTLS(net::ListenerPtr l, const AuthServer& config);

// The policy of a client-auth-type word: "request", "require-any",
// "verify-if-given", "require-and-verify", any other asks for none; none
// becomes require-and-verify when client certificates are given.
tls::ClientAuthType ParseClientAuthType(std::string_view type, bool haveClientCerts);

}  // namespace veltrane::listener
