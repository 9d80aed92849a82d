// Our XHTTP client in the tests: transports dialled to a local port, in
// the clear or over TLS with the test CA, and an echo exchange.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/transport/xhttp/client.h"
#include "tests/xhttp/support.h"

#include <string>
#include <vector>

namespace xhttptest {

struct Dialer {
  uint16_t port = 0;
  const Pki* tls = nullptr;  // none: in the clear
  std::string serverName = kHostName;
  std::vector<std::string> alpn;  // {"http/1.1"}, {"h2"} ...
  // TCP connections opened.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
};
// A transport maker over d.
xh::TransportMaker Maker(Dialer d);

// Writes n bytes (a pattern) on c while reading them back; whether all
// came back in order. The read stops at limit.
asio::awaitable<bool> EchoExchange(net::ConnPtr c, size_t n, std::chrono::milliseconds limit);

}  // namespace xhttptest
