// Overlay names: the host names of an EasyTier network's nodes, bare or
// qualified with the network's DNS zone, mapped to their overlay IPv4
// addresses and back.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::easytier {

// The zone when tld-dns-zone is empty.
inline constexpr std::string_view kDefaultOverlayZone = "et.net.";

struct Node {
  std::string Hostname;  // may be empty
  netip::IPAddr IPv4;    // unset when the node has no address
};

// Trimmed, one trailing dot dropped, lower case.
std::string NormalizeDNSName(std::string_view name);
std::string NormalizeZone(std::string_view zone);
// The names a node answers to: the host name and the host name under the
// zone (only the former when it already lies in the zone).
std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone);
bool IsMagicDNS(std::string_view name, std::string_view zone);
// The first node in list order carrying the name.
std::optional<netip::IPAddr> LookupOverlayHost(std::string_view name, std::string_view zone,
                                               const std::vector<Node>& nodes);
// The zone-qualified name (with its final dot) of the first named node at
// the address.
std::optional<std::string> LookupOverlayPTR(const netip::IPAddr& addr, std::string_view zone,
                                            const std::vector<Node>& nodes);
// A node's address as the core reports it, with or without a prefix
// length: "easytier: empty overlay IPv4 address".
Result<netip::IPAddr> ParseNodeIPv4(std::string_view text);
// The IPv4 address of a name under in-addr.arpa.
std::optional<netip::IPAddr> ParsePTRIPv4(std::string_view name);

}  // namespace veltrane::easytier
