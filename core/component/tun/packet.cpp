#include "core/component/tun/packet.h"

#include <bit>
#include <cstring>

namespace veltrane::tun {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The ones' complement sum of d as 16-bit words in the host's order, read
// eight bytes at a time (an odd last byte is padded with a zero after it).
uint16_t HostSum(std::span<const uint8_t> d) {
  uint64_t acc = 0;
  auto add = [&acc](uint64_t v) {
    acc += v;
    acc += acc < v;  // the end-around carry
  };
  const uint8_t* p = d.data();
  size_t n = d.size();
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t v[4];
    std::memcpy(v, p, 32);
    add(v[0]);
    add(v[1]);
    add(v[2]);
    add(v[3]);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    add(tail);
  }
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The same sum in network order (the words read big-endian), added to s.
uint32_t Sum(std::span<const uint8_t> d, uint32_t s) {
  const uint16_t h = HostSum(d);
  return s + (std::endian::native == std::endian::little ? static_cast<uint16_t>(h >> 8 | h << 8) : h);
}

uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Replaces the bytes at p by n and updates the checksum at sum (RFC 1624).
// A partial checksum (offloaded: the pseudo-header's sum, not inverted)
// takes the same difference the other way round.
void Patch(uint8_t* p, const uint8_t* n, size_t len, uint8_t* sum, bool partial = false) {
  if (sum == nullptr) {
    std::memcpy(p, n, len);
    return;
  }
  uint32_t s = partial ? Get16(sum) : static_cast<uint16_t>(~Get16(sum));
  for (size_t i = 0; i < len; i += 2) {
    s += static_cast<uint16_t>(~Get16(p + i));
    s += Get16(n + i);
  }
  std::memcpy(p, n, len);
  Put16(sum, partial ? Fold(s) : static_cast<uint16_t>(~Fold(s)));
}

uint32_t PseudoSum(const netip::IPAddr& src, const netip::IPAddr& dst, uint8_t proto, size_t len) {
  uint32_t s = Sum({src.data(), src.size()}, 0);
  s = Sum({dst.data(), dst.size()}, s);
  return s + proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum) { return Fold(Sum(data, sum)); }

uint16_t HostOrderChecksum(std::span<const uint8_t> data) { return HostSum(data); }

std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> pkt) {
  PacketInfo info;
  if (pkt.empty()) return std::nullopt;
  const uint8_t* p = pkt.data();
  size_t off;
  if (p[0] >> 4 == 4) {
    if (pkt.size() < 20) return std::nullopt;
    size_t ihl = (p[0] & 0x0f) * 4u;
    info.length = Get16(p + 2);
    if (ihl < 20 || info.length < ihl || info.length > pkt.size()) return std::nullopt;
    if ((Get16(p + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment (more-fragments or an offset)
    info.proto = p[9];
    info.src = netip::IPAddr::V4(p[12], p[13], p[14], p[15]);
    info.dst = netip::IPAddr::V4(p[16], p[17], p[18], p[19]);
    off = ihl;
  } else if (p[0] >> 4 == 6) {
    if (pkt.size() < 40) return std::nullopt;
    info.length = 40u + Get16(p + 4);
    if (info.length > pkt.size()) return std::nullopt;
    std::array<uint8_t, 16> a, b;
    std::memcpy(a.data(), p + 8, 16);
    std::memcpy(b.data(), p + 24, 16);
    info.src = netip::IPAddr::V6(a);
    info.dst = netip::IPAddr::V6(b);
    uint8_t next = p[6];
    off = 40;
    // Hop-by-hop, routing and destination options are skipped; a fragment is not handled.
    while (next == 0 || next == 43 || next == 60) {
      if (off + 8 > info.length) return std::nullopt;
      next = p[off];
      off += (p[off + 1] + 1u) * 8;
    }
    if (off > info.length) return std::nullopt;
    info.proto = next;
  } else {
    return std::nullopt;
  }
  info.l4 = off;
  size_t left = info.length - off;
  switch (info.proto) {
    case kProtoTCP: {
      if (left < 20) return std::nullopt;
      size_t doff = (p[off + 12] >> 4) * 4u;
      if (doff < 20 || doff > left) return std::nullopt;
      info.payload = off + doff;
      break;
    }
    case kProtoUDP:
      if (left < 8 || Get16(p + off + 4) < 8 || Get16(p + off + 4) > left) return std::nullopt;
      info.payload = off + 8;
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      if ((info.proto == kProtoICMP) != info.src.Is4() || left < 8) return std::nullopt;
      info.icmpType = p[off];
      info.sport = info.dport = Get16(p + off + 4);
      info.payload = off + 8;
      return info;
    default:
      return std::nullopt;
  }
  info.sport = Get16(p + off);
  info.dport = Get16(p + off + 2);
  return info;
}

void RewritePacket(std::span<uint8_t> pkt, const PacketInfo& info, const netip::AddrPort& src,
                   const netip::AddrPort& dst, bool partial) {
  uint8_t* p = pkt.data();
  const bool v4 = info.src.Is4();
  uint8_t* l4sum = nullptr;
  if (info.proto == kProtoTCP) l4sum = p + info.l4 + 16;
  // An IPv4 UDP checksum of 0 means none and stays so.
  if (info.proto == kProtoUDP && (!v4 || Get16(p + info.l4 + 6) != 0)) l4sum = p + info.l4 + 6;
  uint8_t* ipsum = v4 ? p + 10 : nullptr;
  size_t srcAt = v4 ? 12 : 8, dstAt = v4 ? 16 : 24, alen = v4 ? 4 : 16;
  // The addresses are in the transport checksum's pseudo-header as well.
  uint8_t tmp[16];
  if (partial && info.proto == kProtoUDP) l4sum = p + info.l4 + 6;
  std::memcpy(tmp, p + srcAt, alen);
  Patch(tmp, src.addr.data(), alen, l4sum, partial);
  Patch(p + srcAt, src.addr.data(), alen, ipsum);
  std::memcpy(tmp, p + dstAt, alen);
  Patch(tmp, dst.addr.data(), alen, l4sum, partial);
  Patch(p + dstAt, dst.addr.data(), alen, ipsum);
  // A partial sum covers no port: the device sums the header later.
  uint8_t* portSum = partial ? nullptr : l4sum;
  uint8_t port[2];
  Put16(port, src.port);
  Patch(p + info.l4, port, 2, portSum);
  Put16(port, dst.port);
  Patch(p + info.l4 + 2, port, 2, portSum);
  if (!partial && info.proto == kProtoUDP && l4sum != nullptr && Get16(l4sum) == 0) Put16(l4sum, 0xffff);
}

bool CompleteChecksum(std::span<uint8_t> pkt, const VnetHdr& h) {
  if ((h.flags & VnetHdr::kNeedsCsum) == 0) return true;
  const size_t start = h.csumStart, at = start + h.csumOffset;
  if (start >= pkt.size() || at + 2 > pkt.size()) return false;
  // The field holds the pseudo-header's sum; the rest is summed over it.
  uint16_t sum = static_cast<uint16_t>(~Fold(Sum(pkt.subspan(start), 0)));
  Put16(pkt.data() + at, sum);
  return true;
}

size_t BuildUDP(std::span<uint8_t> out, const netip::AddrPort& src, const netip::AddrPort& dst,
                std::span<const uint8_t> payload) {
  const bool v4 = src.addr.Is4();
  if (v4 != dst.addr.Is4() || !src.addr.IsValid() || !dst.addr.IsValid()) return 0;
  const size_t ip = v4 ? 20 : 40, udp = 8 + payload.size(), total = ip + udp;
  if (total > out.size() || total > 0xffff) return 0;
  uint8_t* p = out.data();
  // The payload may already sit in place (the answer built in the query's buffer).
  std::memmove(p + ip + 8, payload.data(), payload.size());
  std::memset(p, 0, ip + 8);
  if (v4) {
    p[0] = 0x45;
    Put16(p + 2, static_cast<uint16_t>(total));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUDP;
    std::memcpy(p + 12, src.addr.data(), 4);
    std::memcpy(p + 16, dst.addr.data(), 4);
    Put16(p + 10, static_cast<uint16_t>(~Checksum({p, 20})));
  } else {
    p[0] = 0x60;
    Put16(p + 4, static_cast<uint16_t>(udp));
    p[6] = kProtoUDP;
    p[7] = 64;
    std::memcpy(p + 8, src.addr.data(), 16);
    std::memcpy(p + 24, dst.addr.data(), 16);
  }
  uint8_t* u = p + ip;
  Put16(u, src.port);
  Put16(u + 2, dst.port);
  Put16(u + 4, static_cast<uint16_t>(udp));
  uint16_t sum = static_cast<uint16_t>(~Checksum({u, udp}, PseudoSum(src.addr, dst.addr, kProtoUDP, udp)));
  Put16(u + 6, sum == 0 ? 0xffff : sum);
  return total;
}

bool ReflectLoopback(std::span<uint8_t> pkt, std::span<const netip::IPAddr> loopback) {
  if (loopback.empty() || pkt.empty()) return false;
  const bool v4 = pkt[0] >> 4 == 4;
  if (!v4 && pkt[0] >> 4 != 6) return false;
  const size_t srcAt = v4 ? 12 : 8, dstAt = v4 ? 16 : 24, alen = v4 ? 4 : 16;
  if (pkt.size() < dstAt + alen) return false;
  uint8_t* p = pkt.data();
  bool hit = false;
  for (const netip::IPAddr& a : loopback) {
    hit = hit || (a.Is4() == v4 && std::memcmp(a.data(), p + dstAt, alen) == 0);
  }
  if (!hit || std::memcmp(p + srcAt, p + dstAt, alen) == 0) return false;
  uint8_t tmp[16];
  std::memcpy(tmp, p + srcAt, alen);
  std::memmove(p + srcAt, p + dstAt, alen);
  std::memcpy(p + dstAt, tmp, alen);
  return true;
}

bool MakeEchoReply(std::span<uint8_t> pkt, const PacketInfo& info) {
  const bool v4 = info.proto == kProtoICMP;
  if (info.icmpType != (v4 ? 8 : 128)) return false;
  uint8_t* p = pkt.data();
  size_t srcAt = v4 ? 12 : 8, dstAt = v4 ? 16 : 24, alen = v4 ? 4 : 16;
  uint8_t tmp[16];
  // Swapping the addresses keeps the IPv4 header sum and the IPv6 pseudo-header sum.
  std::memcpy(tmp, p + srcAt, alen);
  std::memmove(p + srcAt, p + dstAt, alen);
  std::memcpy(p + dstAt, tmp, alen);
  if (v4) {
    p[8] = 64;  // a fresh TTL
    Put16(p + 10, 0);
    Put16(p + 10, static_cast<uint16_t>(~Checksum({p, info.l4})));
  } else {
    p[7] = 64;
  }
  uint8_t type = v4 ? 0 : 129;
  uint8_t now[2] = {type, p[info.l4 + 1]};
  Patch(p + info.l4, now, 2, p + info.l4 + 2);
  return true;
}

size_t BuildEchoReply(std::span<uint8_t> out, const netip::IPAddr& src, const netip::IPAddr& dst, uint16_t id,
                      uint16_t seq, std::span<const uint8_t> data) {
  const bool v4 = src.Is4();
  if (v4 != dst.Is4() || !src.IsValid()) return 0;
  const size_t ip = v4 ? 20 : 40, icmp = 8 + data.size(), total = ip + icmp;
  if (total > out.size() || total > 0xffff) return 0;
  uint8_t* p = out.data();
  std::memset(p, 0, ip + 8);
  std::memcpy(p + ip + 8, data.data(), data.size());
  if (v4) {
    p[0] = 0x45;
    Put16(p + 2, static_cast<uint16_t>(total));
    p[8] = 64;
    p[9] = kProtoICMP;
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
    Put16(p + 10, static_cast<uint16_t>(~Checksum({p, 20})));
  } else {
    p[0] = 0x60;
    Put16(p + 4, static_cast<uint16_t>(icmp));
    p[6] = kProtoICMPv6;
    p[7] = 64;
    std::memcpy(p + 8, src.data(), 16);
    std::memcpy(p + 24, dst.data(), 16);
  }
  uint8_t* m = p + ip;
  m[0] = v4 ? 0 : 129;
  Put16(m + 4, id);
  Put16(m + 6, seq);
  uint32_t pseudo = v4 ? 0 : PseudoSum(src, dst, kProtoICMPv6, icmp);
  Put16(m + 2, static_cast<uint16_t>(~Checksum({m, icmp}, pseudo)));
  return total;
}

}  // namespace veltrane::tun
