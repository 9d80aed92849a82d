// The h2mux session (HTTP/2 on nghttp2); made through Session::Client and
// Session::Server.
#pragma once

#include "core/transport/mux/session.h"

namespace veltrane::transport::mux {

// preface: what the client writes first (the session preface), unpadded.
std::shared_ptr<Session> NewH2Session(net::ConnPtr conn, const SessionConfig& cfg, bool client, bool padding,
                                      std::vector<uint8_t> preface);

}  // namespace veltrane::transport::mux
