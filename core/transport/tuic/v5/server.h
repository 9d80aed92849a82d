// The version-5 side of a server connection: authenticates its user by the
// exporter token and hands its TCP streams and UDP packets to the owner's
// callbacks. The server in core/transport/tuic dispatches to it.
#pragma once

#include "core/transport/tuic/common/server.h"

#include <array>
#include <map>
#include <string>

namespace veltrane::transport::tuic::v5 {

using ServerUDPPacket = common::ServerUDPPacket;
using Users = std::map<std::array<uint8_t, 16>, std::string>;

// opt.MaxUdpRelayPacketSize is taken at most MaxFragmentSize.
common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Users> users,
                                          quic::ConnectionPtr conn, std::string connUUID);

}  // namespace veltrane::transport::tuic::v5
