// The AnyTLS server: clients over TLS with the listener's certificate or,
// only when allowed, in the clear. A connection names its user by the
// SHA-256 of the password; an unknown digest closes it with nothing
// written back. Then a server-role session runs on it, and every stream
// the client opens carries a target in SOCKS form into the tunnel, with
// the user as inbound user.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <memory>

namespace veltrane::listener::anytls {

struct Server;
using ServerPtr = std::shared_ptr<const Server>;

// The checks of New up to the sockets (for the fault tables and the fuzz
// target).
Result<ServerPtr> NewServer(const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                            adapter::inbound::Additions additions = {});
// Serves one accepted connection (after its security layer) to its end
// and closes it. The whole header (34 + n bytes) is read under the
// handshake deadline, however the client's writes split it.
asio::awaitable<void> HandleConn(ServerPtr server, net::ConnPtr conn);

// Empty additions mean in-name "DEFAULT-ANYTLS" and empty special rules.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::anytls
