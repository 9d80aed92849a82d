// The settings every inbound socket shares: who may connect from the LAN,
// who needs no authentication, fast open and multipath TCP for the
// listening sockets, and how long a client may take over its handshake.
// The configuration replaces each list whole; listeners read them at every
// accepted connection.
#pragma once

#include "core/common/net/address.h"
#include "core/common/netip/netip.h"

#include <chrono>
#include <memory>
#include <vector>

namespace veltrane::adapter::inbound {

using Prefixes = std::vector<netip::Prefix>;
using PrefixesPtr = std::shared_ptr<const Prefixes>;

// skip-auth-prefixes, empty by default.
void SetSkipAuthPrefixes(Prefixes prefixes);
PrefixesPtr SkipAuthPrefixes();
// lan-allowed-ips, everything (0.0.0.0/0 and ::/0) by default.
void SetAllowedIPs(Prefixes prefixes);
PrefixesPtr AllowedIPs();
// lan-disallowed-ips, empty by default.
void SetDisAllowedIPs(Prefixes prefixes);
PrefixesPtr DisAllowedIPs();
// inbound-tfo and inbound-mptcp, off by default.
void SetTfo(bool tfo);
bool Tfo();
void SetMPTCP(bool mptcp);
bool MPTCP();
// inbound-handshake-timeout: the time a client of the HTTP, SOCKS and
// mixed ports has from its connect to the end of its protocol handshake;
// 30 s by default, and a value that is not positive restores the default,
// so an idle or half-sent handshake never holds a socket for ever.
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{30000};
void SetHandshakeTimeout(std::chrono::milliseconds timeout);
// The configuration's whole seconds, without overflowing.
void SetHandshakeTimeout(std::chrono::seconds timeout);
std::chrono::milliseconds HandshakeTimeout();

// Whether one of the prefixes holds ip (IPv4-mapped read as IPv4, the zone
// ignored); false for an empty list or an unset ip.
bool prefixesContains(const Prefixes& prefixes, const netip::IPAddr& ip);

// True when the client may connect, despite the name: its IP lies inside
// the allowed prefixes and outside the disallowed ones. False for an
// address without an IP.
bool IsRemoteAddrDisAllowed(const net::Address& addr);
// True when the client's IP lies in the skip-auth prefixes.
bool SkipAuthRemoteAddr(const net::Address& addr);

}  // namespace veltrane::adapter::inbound
