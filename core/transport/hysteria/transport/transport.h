// The socket under a Hysteria v1 QUIC connection, chosen by the client's
// protocol setting and port list, and the QUIC dial over it.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/hysteria/obfs/obfs.h"

#include <chrono>
#include <memory>
#include <string>

namespace veltrane::transport::hysteria {

// Supplied by the caller (the outbound opens its sockets through the
// engine's dialer and resolves through the engine's resolver). A hopping
// conn keeps it for the sockets of later hops.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // A new unconnected UDP socket suited to reach remote.
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(const net::Address& remote) = 0;
  // host:port as a UDP address, the host resolved.
  virtual asio::awaitable<Result<net::Address>> RemoteAddr(const std::string& hostport) = 0;
};

inline constexpr std::string_view kProtocolUDP = "udp";
inline constexpr std::string_view kProtocolWeChatVideo = "wechat-video";
inline constexpr std::string_view kProtocolFakeTCP = "faketcp";

class ClientTransport {
 public:
  // Resolves server, builds the packet conn for protocol (empty means
  // "udp"), and dials QUIC over it; the connection owns the packet conn, so
  // closing it closes the socket. A failed dial closes the packet conn.
  static asio::awaitable<Result<quic::ConnectionPtr>> QUICDial(std::string protocol, std::string server,
                                                               std::string serverPorts, quic::TLSSettings tls,
                                                               quic::Config cfg, ObfuscatorPtr obfs,
                                                               std::chrono::milliseconds hopInterval,
                                                               const std::shared_ptr<PacketDialer>& dialer);

  // "faketcp is not supported on this platform", "unsupported protocol: %s";
  // a failure of the dialer is returned unchanged.
  static asio::awaitable<Result<net::PacketConnPtr>> QUICPacketConn(std::string protocol, const net::Address& remote,
                                                                    const std::string& serverPorts,
                                                                    ObfuscatorPtr obfs,
                                                                    std::chrono::milliseconds hopInterval,
                                                                    const std::shared_ptr<PacketDialer>& dialer);
};

}  // namespace veltrane::transport::hysteria
