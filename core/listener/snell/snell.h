// The Snell server: the stream decrypted with the pre-shared key (behind
// simple-obfs when asked), then one request at a time: a ping, a connect
// (several in turn on one connection when the client asks for reuse), or
// a UDP association. It builds the connection records itself and hands
// them to the tunnel, without the listener handler's reserved names.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"
#include "core/transport/snell/snell.h"

#include <memory>

namespace veltrane::listener::snell {

struct Server;
using ServerPtr = std::shared_ptr<const Server>;

// The checks of New up to the sockets; cfg.Version 0 counts as 4.
Result<ServerPtr> NewServer(const config::SnellServer& cfg, constant::TunnelPtr tunnel,
                            adapter::inbound::Additions additions = {});
// Serves requests on one accepted connection until one does not ask for
// reuse, then closes it. Faults close it without a reply.
asio::awaitable<void> HandleConn(ServerPtr server, net::ConnPtr conn);
// The requests of a decrypted stream s over the accepted connection c (the
// fuzz target feeds it plain bytes). layerUser, the user a ShadowTLS or JLS
// layer authenticated, is every request's inbound user; the client id
// names one only without it.
asio::awaitable<void> ServeRequests(ServerPtr server, std::shared_ptr<transport::snell::Snell> s, net::ConnPtr c,
                                    std::string layerUser = {});

// Listen is split at "," with each piece trimmed and empty pieces skipped.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::SnellServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::snell
