// The VLESS server: the request header read field by field (nothing past
// it, so the Vision flow sees the client's first TLS records), the user by
// UUID after the whole header, the flow check, then a stream, a datagram
// session or a Mux.Cool session handed to the listener handler. The
// response header rides on the server's first write. A refused request is
// closed with nothing written back. With an xhttp-config every accepted
// connection is an HTTP server for the XHTTP handler, whose streams are
// served as accepted ones; beside it a WebSocket upgrade on ws-path is
// told apart before the HTTP server, and gun streams on the gRPC path
// share its HTTP/2 connections.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/utils/uuid.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"
#include "core/transport/socks5/socks5.h"

#include <memory>
#include <string>

namespace veltrane::listener::sing_vless {

// A request header as read from the stream.
struct Request {
  utils::UUID id;
  std::string flow;
  uint8_t command = 0;
  transport::socks5::Addr target;  // empty for the mux command
};
// Reads exactly the header's bytes. Errors: "unknown version: N", the
// addons decoder's, "unknown address family: N", the read's.
asio::awaitable<Result<Request>> ReadRequest(net::Conn& c);

// The response header in front of the first write (net::Conn wrapper).
net::ConnPtr NewServerConn(net::ConnPtr c);

// What every connection of one listener shares, fixed by New.
struct Service;
using ServicePtr = std::shared_ptr<const Service>;

// The service without its sockets (for the fault tables and the fuzz
// target): the checks of New up to the sockets. Empty additions mean
// in-name "DEFAULT-VLESS" and empty special rules.
Result<ServicePtr> NewService(const config::VlessServer& cfg, constant::TunnelPtr tunnel,
                              adapter::inbound::Additions additions = {});
// One stream after every layer: reads and checks the request, then serves
// it. An error means nothing was handed on or written; the caller closes.
asio::awaitable<Error> NewConnection(ServicePtr s, net::ConnPtr c);
// Serves one accepted stream (decryption first when configured) to its end
// and closes it; the handshake deadline set at accept is lifted once the
// request is read.
asio::awaitable<void> HandleConn(ServicePtr s, net::ConnPtr c);

// One accepted connection of a service with an xhttp-config (after its
// security layer), served to its end and closed.
asio::awaitable<void> ServeHTTPTransports(ServicePtr s, net::ConnPtr c);

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::VlessServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::sing_vless
