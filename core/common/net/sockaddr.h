// Socket addresses as the kernel reads and writes them, for code that
// calls recvmmsg(2)/sendmmsg(2) itself.
#pragma once

#include "core/common/net/address.h"
#include "core/common/netip/netip.h"

#include <sys/socket.h>

#include <cstdint>

namespace veltrane::net {

// A UDP address of what the kernel wrote; none for another family.
Address FromSockaddr(const sockaddr_storage& ss);
// Fills ss for sending to ip:port from a socket of the given family.
socklen_t ToSockaddr(const netip::IPAddr& ip, uint16_t port, int family, sockaddr_storage& ss);

}  // namespace veltrane::net
