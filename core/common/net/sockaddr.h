// Socket addresses as the kernel reads and writes them, for code that
// calls recvmmsg(2)/sendmmsg(2) itself.
#pragma once

#include "core/common/net/address.h"
#include "core/common/netip/netip.h"

#include <sys/socket.h>

#include <sys/types.h>
#include <cstdint>
#include <span>

namespace veltrane::net {

// A UDP address of what the kernel wrote; none for another family.
Address FromSockaddr(const sockaddr_storage& ss);
// Fills ss for sending to ip:port from a socket of the given family.
socklen_t ToSockaddr(const netip::IPAddr& ip, uint16_t port, int family, sockaddr_storage& ss);

class PacketBatch;

// UdpConn's system calls, for callers that drive a UdpConn's socket from
// callbacks instead of a coroutine per read or write (the QUIC layer).
// One recvmmsg(2) without waiting into batch (cleared by the caller): the
// count read, 0 with errno set when nothing was there or it failed. With
// gro, a slot takes the datagrams the kernel joined (UDP_GRO), split here
// by their segment size.
int RecvSome(int fd, PacketBatch& batch, bool gro);
// One sendmmsg(2) without waiting of datagrams[from...] to name; with gso,
// runs of equal datagrams leave as one segmented message, its datagrams
// gathered from where they lie (one iovec each, or one for a run laid back
// to back). Returns the datagrams sent, or -1 with errno set; *segmented
// tells whether the first message was a segmented one.
ssize_t SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams, size_t from, sockaddr_storage& name,
                 socklen_t namelen, bool gso, bool* segmented);

}  // namespace veltrane::net
