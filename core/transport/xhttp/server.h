// The server side of XHTTP: an HTTP handler that recognises the requests of
// the three client modes, joins the requests of one connection by their
// session id, and hands every completed connection to the connection
// handler as a stream, as if a listener had accepted it.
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
