// The socket control of the TUN's ping sockets.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

namespace veltrane::dialer {

// Prepares a ping socket to destination the way outbound sockets are: bound
// to the process-wide interface, or else to the one the installed interface
// finder names for destination, and given the process-wide routing mark.
Error ICMPControl(const netip::IPAddr& destination, int fd);

}  // namespace veltrane::dialer
