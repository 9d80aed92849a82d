// What the test-only VMess, VLESS and Trojan servers put in front of their
// protocol: TLS when configured, then the carrier a test asked for.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/component/tls/config.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace veltrane::testing {

// The server's end of a WebSocket upgrade (or, with upgrade, the plain HTTP
// upgrade) on c: the stream of its payloads.
asio::awaitable<Result<net::ConnPtr>> AcceptWebsocket(net::ConnPtr c, bool upgrade);

// raw after the TLS handshake when tls is set; a failed one is printed and
// gives no connection.
asio::awaitable<net::ConnPtr> AcceptTls(net::ConnPtr raw, const std::shared_ptr<const tls::Config>& tls);

using StreamServer = std::function<asio::awaitable<void>(net::ConnPtr)>;

// Hands serve each stream of c's carrier: "tcp" c itself, "grpc" every gun
// stream, "ws" the WebSocket, "upgrade" the HTTP upgrade. A failed
// upgrade is printed.
asio::awaitable<void> ServeCarrier(net::ConnPtr c, const std::string& carrier, StreamServer serve);

}  // namespace veltrane::testing
