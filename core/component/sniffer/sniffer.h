// The sniffer as the tunnel calls it. It lives here, below the tunnel, so
// that the dispatcher implements it without depending on the tunnel; the
// tunnel holds one (none until a configuration brings it).
#pragma once

#include "core/common/net/bufconn.h"
#include "core/common/runtime/asio.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

#include <memory>

namespace veltrane::sniffer {

class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Peeks at the client's first bytes (consuming nothing) and, when it finds
  // a host name, writes it into metadata and returns true.
  virtual asio::awaitable<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) = 0;
  // The sender a new NAT entry is to use: sender itself or a sniffing
  // wrapper around it, given the entry's first datagram.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace veltrane::sniffer
