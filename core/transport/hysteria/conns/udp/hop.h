// Port hopping: the client's datagrams go to one port of the server's list
// at a time, from a new local socket at every hop. Replies are read from
// the current socket and the one before it, whatever their source, and
// reported as coming from one stable address, so QUIC sees one path.
#pragma once

#include "core/common/net/packet.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/transport/transport.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::transport::hysteria {

// The network name of the stable source address.
inline constexpr std::string_view kUDPHopNetwork = "udp-hop";
// A non-positive interval cannot drive the timer: it runs at this.
inline constexpr std::chrono::milliseconds kDefaultHopInterval{10000};
// Datagrams received and not yet read; beyond it they are dropped.
inline constexpr size_t kHopQueue = 1024;

// server is ip:port (resolved with the dialer); ports the hop list
// ("invalid port", "invalid port range"). The first socket is opened now,
// sending to a random entry; every hopInterval a new socket takes over and
// a new entry is drawn. Reads and writes after Close fail with the
// closed-connection error.
asio::awaitable<Result<net::PacketConnPtr>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          std::chrono::milliseconds hopInterval,
                                                                          ObfuscatorPtr obfs,
                                                                          std::shared_ptr<PacketDialer> dialer);

// The general form, which Hysteria 2 shares: first is the current socket,
// open makes the socket of each later hop, every datagram read is reported
// as coming from source, and each wait between hops is drawn from
// [minInterval, maxInterval] (non-positive bounds run at
// kDefaultHopInterval). obfs, if set, wraps each socket.
struct HopSettings {
  net::Address source;
  std::vector<net::Address> targets;
  std::chrono::milliseconds minInterval{0}, maxInterval{0};
  std::function<asio::awaitable<Result<net::PacketConnPtr>>()> open;
  ObfuscatorPtr obfs;
};
net::PacketConnPtr NewUDPHopPacketConn(net::PacketConnPtr first, HopSettings s);

// Socket buffer sizes of a hopping conn, kept for the sockets of later
// hops; a no-op on other conns.
std::error_code SetHopReadBuffer(const net::PacketConnPtr& pc, int size);
std::error_code SetHopWriteBuffer(const net::PacketConnPtr& pc, int size);
// Local sockets a hopping conn has opened so far (tests).
size_t HopSocketsOpened(const net::PacketConnPtr& pc);

}  // namespace veltrane::transport::hysteria
