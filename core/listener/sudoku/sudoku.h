// The sudoku server: one TCP address, the server handshake on each
// connection (a probe or a failed hello goes to the fallback address with
// every byte it sent; in an HTTP tunnel mode the tunnel front reads each
// connection first, refused requests going to the fallback), then the session the client opens: one TCP stream,
// datagrams over the stream, or a multiplexed session of many streams.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"
#include "core/transport/sudoku/handshake.h"

#include <memory>

namespace veltrane::sudoku::httpmask {
class TunnelServer;
}

namespace veltrane::listener::sudoku {

struct Server;
using ServerPtr = std::shared_ptr<const Server>;

// The settings New builds from the record (padding bounds, tables, ...),
// refused when the handshake would refuse them.
Result<veltrane::sudoku::ProtocolConfig> BuildProtocolConfig(const config::SudokuServer& cfg);
Result<ServerPtr> NewServer(const config::SudokuServer& cfg, constant::TunnelPtr tunnel,
                            adapter::inbound::Additions additions = {});
const veltrane::sudoku::ProtocolConfig& ProtocolConfigOf(const ServerPtr& s);
// The HTTP tunnel front of a listener in a tunnel mode, with the early
// handshake over the listener's tables; refused requests are handed back
// for the fallback when passThroughOnReject.
std::shared_ptr<veltrane::sudoku::httpmask::TunnelServer> NewTunnelFront(const veltrane::sudoku::ProtocolConfig& proto,
                                                                         bool passThroughOnReject);

// One accepted connection to its end.
asio::awaitable<void> HandleConn(ServerPtr server, net::ConnPtr conn);
// The session after the handshake: its first message decides the kind.
// accepted is the client's connection, session the handshaken stream.
asio::awaitable<void> ServeSession(ServerPtr server, net::ConnPtr accepted, net::ConnPtr session,
                                   veltrane::sudoku::HandshakeMeta meta);

// cfg.Listen is one address; empty additions mean in-name "DEFAULT-SUDOKU"
// and empty special rules.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::SudokuServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::sudoku
