// Socket options applied through a socket's raw access: its descriptor, or
// -1 once the socket is gone.
#pragma once

#include "core/common/errors/error.h"

#include <memory>

namespace veltrane::net {
class PacketConn;
}

namespace veltrane::sockopt {

// Sets the routing mark (SO_MARK) when mark is not 0 and the process may
// (CAP_NET_ADMIN or CAP_NET_RAW). Without that right nothing changes and no
// error is reported; applied, when given, tells whether the mark was set.
// Only an unreachable socket is an error.
Error RawConnMark(int fd, int mark, bool* applied = nullptr);

// Enables local address reuse (SO_REUSEADDR); the setter's error otherwise.
Error RawConnReuseaddr(int fd);

// RawConnReuseaddr on the socket of a UDP connection; a packet connection
// without a socket of its own is left alone and gives no error.
Error UDPReuseaddr(net::PacketConn& conn);

// The descriptor of the UDP socket at the bottom of a packet connection
// chain (followed through Upstream), or -1 when it has none (a proxy).
int UDPSocketOf(const std::shared_ptr<net::PacketConn>& pc);

// Sets both buffers of that UDP socket to size bytes. A tunnel's burst of
// datagrams (a whole window, then its acknowledgements) overflows the
// default buffers, and each loss costs a retransmission time-out. A chain
// without a UDP socket of its own keeps its buffers.
void WidenUDPBuffers(const std::shared_ptr<net::PacketConn>& pc, int size);

}  // namespace veltrane::sockopt
