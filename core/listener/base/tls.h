// The TLS layer of the SOCKS, HTTP and mixed ports: a certificate pair
// (PEM text or a file under the home directory's safe paths) and the
// client-certificate policy. Accepted connections handshake on first use.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/tcp.h"
#include "core/listener/base/listen.h"

namespace veltrane::listener {

// l itself when the record asks for no TLS; otherwise a listener whose
// connections speak TLS, or the error of loading the keys. The REALITY
// layer and server ECH keys are refused: this engine has no server side
// for them.
Result<net::ListenerPtr> WrapTLS(net::ListenerPtr l, const AuthServer& config);

}  // namespace veltrane::listener
