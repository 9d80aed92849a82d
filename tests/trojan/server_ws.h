// The WebSocket side of the test-only Trojan server.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

namespace trojantest {

// The server's end of a WebSocket upgrade (or, with upgrade, the plain HTTP
// upgrade) on c: the stream of its payloads.
asio::awaitable<veltrane::Result<veltrane::net::ConnPtr>> AcceptWebsocket(veltrane::net::ConnPtr c, bool upgrade);

}  // namespace trojantest
