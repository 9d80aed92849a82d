// The DNS servers a DHCP server announces on an interface: one DHCPDISCOVER
// broadcast, and option 6 of the first matching DHCPOFFER. No lease is ever
// requested or accepted. Also the small DHCPv4 codec this needs.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::dhcp {

inline constexpr uint8_t OpBootRequest = 1;
inline constexpr uint8_t OpBootReply = 2;
inline constexpr uint8_t MessageTypeDiscover = 1;
inline constexpr uint8_t MessageTypeOffer = 2;
inline constexpr uint8_t MessageTypeAck = 5;
inline constexpr uint8_t OptionSubnetMask = 1;
inline constexpr uint8_t OptionRouter = 3;
inline constexpr uint8_t OptionDomainNameServer = 6;
inline constexpr uint8_t OptionDomainName = 15;
inline constexpr uint8_t OptionMessageType = 53;
inline constexpr uint8_t OptionParameterRequestList = 55;
inline constexpr uint16_t FlagBroadcast = 0x8000;

// "DHCP not responding", "DNS option not found"
extern const Error ErrNotResponding;
extern const Error ErrNotFound;
// "malformed DHCPv4 message"
extern const Error ErrMalformed;

// A DHCPv4 message (RFC 2131); options by code, repeated codes joined (RFC 3396).
struct Message {
  uint8_t OpCode = OpBootRequest;
  uint8_t HWType = 1;  // Ethernet
  uint8_t HopCount = 0;
  uint32_t TransactionID = 0;
  uint16_t NumSeconds = 0;
  uint16_t Flags = 0;
  netip::IPAddr ClientIPAddr = netip::IPAddr::V4(0, 0, 0, 0);
  netip::IPAddr YourIPAddr = netip::IPAddr::V4(0, 0, 0, 0);
  netip::IPAddr ServerIPAddr = netip::IPAddr::V4(0, 0, 0, 0);
  netip::IPAddr GatewayIPAddr = netip::IPAddr::V4(0, 0, 0, 0);
  std::vector<uint8_t> ClientHWAddr;  // at most 16 bytes
  std::map<uint8_t, std::vector<uint8_t>> Options;

  // Option 53's value, 0 without one.
  uint8_t MessageType() const;
  // Option 6 as addresses (a partial trailing entry dropped); nothing when
  // the option is absent or empty.
  std::optional<std::vector<netip::IPAddr>> DNS() const;
};

// The wire form, padded to the 300 bytes BOOTP relays expect.
std::vector<uint8_t> Encode(const Message& m);
Result<Message> Decode(std::span<const uint8_t> data);

// A DHCPDISCOVER for hwaddr with a random transaction id and the broadcast
// flag, asking for the subnet mask, router, domain name and DNS servers.
Result<Message> NewDiscovery(std::span<const uint8_t> hwaddr);

// What one datagram means to a discovery with transaction id xid: nothing
// (skip it: not DHCPv4, not an offer, another transaction), the servers of
// the offer, or ErrNotFound for an offer without them.
std::optional<Result<std::vector<netip::IPAddr>>> ReadOffer(std::span<const uint8_t> datagram, uint32_t xid);

// A UDP socket on 0.0.0.0:68 bound to the interface, able to broadcast
// (Linux hands broadcast offers only to wildcard-bound sockets).
asio::awaitable<Result<net::PacketConnPtr>> ListenDHCPClient(Context::Ptr ctx, std::string ifaceName);

// The servers of option 6 of the first offer for one discovery, in order;
// the wait ends with ctx ("DHCP not responding").
asio::awaitable<Result<std::vector<netip::IPAddr>>> ResolveDNSFromDHCP(Context::Ptr ctx, std::string ifaceName);

}  // namespace veltrane::dhcp
