// The server side of multiplexing, and datagrams carried on a stream.
#pragma once

#include "core/common/net/packet.h"
#include "core/transport/mux/session.h"

#include <functional>

namespace veltrane::transport::mux {

// Gets each accepted stream with its request; it writes the status
// (WriteStatus) and owns the stream from then on.
using StreamReceiver = std::function<void(net::ConnPtr stream, StreamRequest request)>;

// Serves one underlying connection until its session ends: reads the
// preface, then hands every stream to the receiver on the connection's
// executor. onSession, when set, sees the session once it is up.
asio::awaitable<Error> Serve(net::ConnPtr conn, StreamReceiver receiver, SessionConfig cfg = {},
                             std::function<void(const SessionPtr&)> onSession = {});

// Datagrams on a stream opened with FlagUDP: with FlagPacketAddr each
// carries its address, else every datagram goes to and comes from peer.
net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool packet_addr, net::Address peer);

}  // namespace veltrane::transport::mux
