// The version-4 side of a server connection: authenticates its client by
// token and hands its TCP streams and UDP packets to the owner's callbacks.
// The server in core/transport/tuic dispatches to it.
#pragma once

#include "core/transport/tuic/common/server.h"

#include <array>
#include <vector>

namespace veltrane::transport::tuic::v4 {

using ServerUDPPacket = common::ServerUDPPacket;
using Tokens = std::vector<std::array<uint8_t, 32>>;  // each GenTKN of a configured text

// A stream's writes wait until its Response has gone out, so a relay
// started in HandleTcpFn cannot get ahead of it.
common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Tokens> tokens,
                                          quic::ConnectionPtr conn, std::string connUUID);

}  // namespace veltrane::transport::tuic::v4
