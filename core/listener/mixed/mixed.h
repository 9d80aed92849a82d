// The mixed port: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP
// port, told apart by the first byte. Its UDP side is a SOCKS UDP listener
// on the same address, opened by the caller.
#pragma once

#include "core/listener/base/server.h"

namespace veltrane::listener::mixed {

// Byte 4 runs SOCKS4, 5 runs SOCKS5 and anything else HTTP; the byte stays
// unread for the handler.
asio::awaitable<void> serveMixed(net::ConnPtr conn, ProxyConn pc);

inline constexpr ProxyPort kMixedPort{"DEFAULT-MIXED", "mixed", serveMixed};
// Empty additions mean in-name "DEFAULT-MIXED" and the LAN policy.
using Listener = ProxyPortListener<kMixedPort>;

}  // namespace veltrane::listener::mixed
