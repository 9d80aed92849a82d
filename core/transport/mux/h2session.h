// The h2mux session (HTTP/2 on core/common/http2); made through
// Session::Client and Session::Server.
#pragma once

#include "core/transport/mux/session.h"

namespace veltrane::transport::mux {

// layer: the underlying connection inside its session layer (preface and
// padding), see session_layer.h.
std::shared_ptr<Session> NewH2Session(net::ConnPtr layer, const SessionConfig& cfg, bool client);

}  // namespace veltrane::transport::mux
