// The settings every inbound socket shares: who may connect from the LAN,
// who needs no authentication, and fast open and multipath TCP for the
// listening sockets. The configuration replaces each list whole; listeners
// read them at every accepted connection.
#pragma once

#include "core/common/net/address.h"
#include "core/common/netip/netip.h"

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
