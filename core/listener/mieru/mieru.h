// What a Mieru server does with each session it accepts: answers the
// request in SOCKS5 form, hands a CONNECT to the tunnel as a stream and a
// UDP ASSOCIATE as a series of datagrams, all tagged with the session's
// user.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/transport/mieru/server.h"

namespace veltrane::listener::mieru {

// An association whose reads fail this many times in a row (with errors
// other than its end) is ended.
inline constexpr int kMaxReadErrors = 8;

// Returns once the connection is handed over or the association has ended.
// A request of another command gets the reply and the connection closed.
asio::awaitable<void> Handle(transport::mieru::SessionPtr conn, constant::TunnelPtr tunnel,
                             transport::mieru::Request request, adapter::inbound::Additions additions);

// The metadata of a CONNECT on conn.
constant::MetadataPtr ConnectMetadata(const net::Conn& conn, const std::string& user,
                                      const transport::mieru::Request& request,
                                      const adapter::inbound::Additions& additions);

// Accepts sessions of server until it stops and runs Handle for each on
// the session's executor.
asio::awaitable<void> Serve(transport::mieru::ServerPtr server, constant::TunnelPtr tunnel,
                            adapter::inbound::Additions additions);

}  // namespace veltrane::listener::mieru
