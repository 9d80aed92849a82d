// IP packets as the TUN device carries them: the headers the stacks read,
// the address rewrite of the system stack with its checksum updates, and
// the packets it builds for UDP answers and echo replies.
#pragma once

#include "core/common/netip/netip.h"

#include <cstdint>
#include <optional>
#include <span>

namespace veltrane::tun {

enum : uint8_t { kProtoICMP = 1, kProtoTCP = 6, kProtoUDP = 17, kProtoICMPv6 = 58 };

struct PacketInfo {
  uint8_t proto = 0;
  netip::IPAddr src, dst;
  uint16_t sport = 0, dport = 0;  // ICMP: the echo identifier in both
  size_t l4 = 0;                  // offset of the transport header
  size_t payload = 0;             // offset of the transport payload
  size_t length = 0;              // the IP packet's length (the buffer may hold more)
  uint8_t icmpType = 0;
};

// Reads the IP and transport headers; nullopt for what no stack handles:
// short or inconsistent headers, fragments, other protocols.
std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> pkt);

// Puts new ends into a parsed TCP or UDP packet in place (the same family),
// updating the IP and transport checksums; partial: the transport checksum
// is an offloaded one (the device's header says it needs completing).
void RewritePacket(std::span<uint8_t> pkt, const PacketInfo& info, const netip::AddrPort& src,
                   const netip::AddrPort& dst, bool partial = false);

// The virtio-net header in front of every packet of a device opened for
// offloads (gso), in the host's byte order.
struct VnetHdr {
  enum : uint8_t { kNeedsCsum = 1 };
  enum : uint8_t { kGsoNone = 0, kGsoTCPv4 = 1, kGsoTCPv6 = 4 };
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

// Completes an offloaded transport checksum in place (nothing to do
// without kNeedsCsum); false when the header points outside the packet.
bool CompleteChecksum(std::span<uint8_t> pkt, const VnetHdr& h);

// An IPv4 or IPv6 UDP packet with full checksums in out; its length, or 0
// when out is too small or the families differ.
size_t BuildUDP(std::span<uint8_t> out, const netip::AddrPort& src, const netip::AddrPort& dst,
                std::span<const uint8_t> payload);

// A packet to one of the loopback addresses is turned back in place: its
// two addresses swap, so that written into the device again it reaches this
// machine from that address, and the machine's answers come back the same
// way. Ports stay, so both ends see the connection they expect; no sum
// changes, as each covers both addresses alike. Works on fragments and
// offloaded segments as well (only the IP header is read). False, and the
// packet unchanged, when its destination is none of them or it is its own
// source.
bool ReflectLoopback(std::span<uint8_t> pkt, std::span<const netip::IPAddr> loopback);

// Turns a parsed echo request into its reply in place; false when it is none.
bool MakeEchoReply(std::span<uint8_t> pkt, const PacketInfo& info);

// An echo reply from src to dst with the identifier, sequence number and
// data given, with full checksums; its length, or 0 when out is too small.
size_t BuildEchoReply(std::span<uint8_t> out, const netip::IPAddr& src, const netip::IPAddr& dst, uint16_t id,
                      uint16_t seq, std::span<const uint8_t> data);

// The ones' complement sum of data added to sum, folded (not inverted).
uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum = 0);
// The same sum of 16-bit words read in the host's byte order (lwIP's form).
uint16_t HostOrderChecksum(std::span<const uint8_t> data);

}  // namespace veltrane::tun
