// The entry of every listener into the engine.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

#include <memory>

namespace veltrane::constant {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Handles the connection to its end (completion of metadata, sniffing,
  // rules, dialing with retries, relaying) in the calling task.
  virtual asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // The same in a task of its own on the connection's executor, returning
  // at once; self is this tunnel, kept alive until the end, and task names
  // the task in a failure report. The engine's tunnel keeps no task while
  // it relays between plain TCP sockets.
  virtual void StartTCPConn(std::shared_ptr<Tunnel> self, net::ConnPtr conn, MetadataPtr metadata, const char* task);
  // Queues the datagram on a UDP worker chosen by its adapter's key without
  // waiting; a full queue drops it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual constant::NatTable& NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace veltrane::constant
