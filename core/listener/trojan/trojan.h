// The Trojan server: clients over TLS, REALITY, inside a Shadowsocks stream
// (ss-option) or, when allowed, in the clear. A client names its password's
// key; an unknown key closes the connection with nothing written back.
// Then a CONNECT is carried into the tunnel through the listener handler,
// an association carries datagrams in Trojan framing, or a mux request runs
// an smux session whose streams each carry a request of their own.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::listener::trojan {

inline constexpr uint8_t kCommandMux = 0x7F;

// What every connection of one listener shares, fixed by New.
struct Server;
using ServerPtr = std::shared_ptr<const Server>;

// The server without its sockets (for the fault tables and the fuzz
// target): the checks of New up to the sockets.
Result<ServerPtr> NewServer(const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                            adapter::inbound::Additions additions = {});
// Serves one accepted connection to its end and closes it; the handshake
// deadline set at accept is lifted once the request is read.
asio::awaitable<void> HandleConn(ServerPtr server, net::ConnPtr conn);

// Empty additions mean in-name "DEFAULT-TROJAN" and empty special rules.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::trojan
