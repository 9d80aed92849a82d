// What the TUN listener reads from its record before anything is built:
// user and port ranges, hardware addresses, the DNS hijack list, and the
// display text.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/component/tun/route.h"
#include "core/constant/enums.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::listener::sing_tun {

// One range per single value, then one per "start:end" text; key names the
// list in the error. Bounds wider than the kind of value are refused
// (bits 16 for ports, 32 for user ids) instead of being cut.
Result<std::vector<tun::Range>> ParseRanges(const std::vector<int64_t>& singles, const std::vector<std::string>& texts,
                                            int bits, std::string_view key);

// Six, eight or twenty bytes as hexadecimal pairs separated by ':' or '-',
// or groups of four digits separated by '.'.
Result<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s);

// The dns-hijack entries (scheme dropped, the first "any" read as 0.0.0.0),
// then the address after each TUN prefix's own with port 53.
Result<std::vector<netip::AddrPort>> DnsHijackList(const std::vector<std::string>& entries,
                                                   const std::vector<netip::Prefix>& inet4,
                                                   const std::vector<netip::Prefix>& inet6);
// The address after the prefix's own (198.18.0.1/30 gives 198.18.0.2).
netip::IPAddr NextAddr(const netip::Prefix& p);

// Exact match, or an unspecified entry of either family and the DNS port.
bool ShouldHijackDns(const std::vector<netip::AddrPort>& list, const netip::AddrPort& dst);

// "<name>([v4 prefixes],[v6 prefixes]), mtu: ..., ip stack: <stack>".
std::string DisplayText(const std::string& name, int64_t fd, const std::vector<netip::Prefix>& inet4,
                        const std::vector<netip::Prefix>& inet6, uint32_t mtu, bool autoRoute,
                        constant::TUNStack stack);

}  // namespace veltrane::listener::sing_tun
