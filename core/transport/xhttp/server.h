// The server side of XHTTP: an HTTP handler that recognises the requests of
// the three client modes, joins the requests of one connection by their
// session id, and hands every completed connection to the connection
// handler as a stream, as if a listener had accepted it.
//
// A listener installs it so: h = NewServerHandler(cfg, serve, other) once;
// then each accepted connection, after its TLS or REALITY layer, is
// served by httpserver::ServeConn(conn, *h) (HTTP/1.1, HTTP/2, h2c), and
// QUIC listeners by httpserver::NewHTTP3Server(*h)->Serve(listener).
#pragma once

#include "core/common/httpserver/httpserver.h"
#include "core/transport/xhttp/clock.h"
#include "core/transport/xhttp/config.h"

#include <functional>
#include <memory>

namespace veltrane::transport::xhttp {

// Serves one accepted connection (the VLESS protocol, or a test's echo);
// runs in a task of its own.
using ConnHandler = std::function<asio::awaitable<void>(net::ConnPtr)>;

struct ServerOptions {
  // The clock of the session reaper (30 s without a download).
  std::shared_ptr<Clock> clock;
  // When given, set to a function that ends every session at once (the
  // listener's close): a session waiting for its download would otherwise
  // keep its requests, and the handler, for up to 30 s.
  std::shared_ptr<std::function<void()>> closer;
};

// The handler for an HTTP server; httpHandler (may be empty) keeps serving
// every request outside the XHTTP path. Fails with the option's error when
// x-padding-bytes, sc-max-each-post-bytes, sc-stream-up-server-secs or
// sc-max-buffered-posts does not normalise.
Result<httpserver::Handler> NewServerHandler(Config config, ConnHandler connHandler, httpserver::Handler httpHandler,
                                             ServerOptions opts = {});

// Whether two Host texts name the same host (case and port ignored).
bool equalHost(std::string_view a, std::string_view b);

}  // namespace veltrane::transport::xhttp
