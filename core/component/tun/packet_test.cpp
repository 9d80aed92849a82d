#include "core/component/tun/packet.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace veltrane::tun {
namespace {

netip::AddrPort AP(const char* ip, uint16_t port) { return {*netip::IPAddr::Parse(ip), port}; }

// The sums a receiver checks: each folds to 0xffff when it is right.
uint16_t IPv4HeaderSum(const std::vector<uint8_t>& p) { return Checksum({p.data(), 20}); }
uint16_t TransportSum(const std::vector<uint8_t>& p, const PacketInfo& i) {
  size_t len = i.length - i.l4;
  uint32_t pseudo = 0;
  auto add = [&](const netip::IPAddr& a) {
    for (size_t k = 0; k < a.size(); k += 2) pseudo += static_cast<uint32_t>(a.data()[k] << 8 | a.data()[k + 1]);
  };
  add(i.src);
  add(i.dst);
  pseudo += i.proto + static_cast<uint32_t>(len);
  return Checksum({p.data() + i.l4, len}, pseudo);
}

// The packet reads with these ends, and its sums are right.
void ExpectPacket(const std::vector<uint8_t>& p, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  auto info = ParsePacket(p);
  ASSERT_TRUE(info) << src << " -> " << dst;
  EXPECT_EQ(info->src.String(), src);
  EXPECT_EQ(info->dst.String(), dst);
  EXPECT_EQ(info->sport, sport);
  EXPECT_EQ(info->dport, dport);
  if (info->src.Is4()) {
    EXPECT_EQ(IPv4HeaderSum(p), 0xffff) << src;
  }
  EXPECT_EQ(TransportSum(p, *info), 0xffff) << src << " -> " << dst << " proto " << int{info->proto};
}

std::vector<uint8_t> UDP(const char* src, uint16_t sp, const char* dst, uint16_t dp, size_t n = 5) {
  std::vector<uint8_t> payload(n);
  for (size_t k = 0; k < n; ++k) payload[k] = static_cast<uint8_t>('a' + k % 26);
  std::vector<uint8_t> out(60 + n);
  out.resize(BuildUDP(out, AP(src, sp), AP(dst, dp), payload));
  return out;
}

// A TCP segment: UDP built, then turned into TCP with a correct sum.
std::vector<uint8_t> TCP(const char* src, uint16_t sp, const char* dst, uint16_t dp) {
  auto p = UDP(src, sp, dst, dp, 24);
  bool v4 = (p[0] >> 4) == 4;
  size_t l4 = v4 ? 20 : 40;
  (v4 ? p[9] : p[6]) = kProtoTCP;
  if (v4) {
    p[10] = p[11] = 0;
    uint16_t s = static_cast<uint16_t>(~Checksum({p.data(), 20}));
    p[10] = static_cast<uint8_t>(s >> 8);
    p[11] = static_cast<uint8_t>(s);
  }
  std::fill(p.begin() + l4 + 4, p.begin() + l4 + 20, 0);
  p[l4 + 12] = 5 << 4;
  auto info = ParsePacket(p);
  EXPECT_TRUE(info);
  uint16_t s = static_cast<uint16_t>(~TransportSum(p, *info));
  p[l4 + 16] = static_cast<uint8_t>(s >> 8);
  p[l4 + 17] = static_cast<uint8_t>(s);
  return p;
}

// Eight bytes a turn give the sum of the words two at a time, at every
// length and start (odd ones too), in either byte order.
TEST(Packet, ChecksumIsTheSumOfTheWords) {
  std::vector<uint8_t> data(300);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; start + len <= data.size(); len += 1 + len / 8) {
      uint32_t be = 0, le = 0;
      for (size_t i = 0; i < len; i += 2) {
        uint8_t hi = data[start + i], lo = i + 1 < len ? data[start + i + 1] : 0;
        be += static_cast<uint32_t>(hi << 8 | lo);
        le += static_cast<uint32_t>(lo << 8 | hi);
      }
      for (uint32_t* s : {&be, &le}) {
        while (*s >> 16) *s = (*s & 0xffff) + (*s >> 16);
      }
      std::span<const uint8_t> d(data.data() + start, len);
      EXPECT_EQ(Checksum(d), be) << start << "+" << len;
      EXPECT_EQ(HostOrderChecksum(d), std::endian::native == std::endian::little ? le : be) << start << "+" << len;
    }
  }
  // All ones: the carries go round and round.
  std::vector<uint8_t> ones(1000, 0xff);
  EXPECT_EQ(Checksum(ones), 0xffff);
}

TEST(Packet, BuiltUDPParsesWithRightSums) {
  for (auto [src, dst] : {std::pair{"192.0.2.53", "198.18.0.1"}, std::pair{"fdfe:dcba:9876::2", "2001:db8::1"}}) {
    auto p = UDP(src, 53, dst, 40000, 301);
    ASSERT_FALSE(p.empty());
    auto info = ParsePacket(p);
    ASSERT_TRUE(info) << src;
    EXPECT_EQ(info->proto, kProtoUDP);
    EXPECT_EQ(info->src.String(), src);
    EXPECT_EQ(info->dst.String(), dst);
    EXPECT_EQ(info->sport, 53);
    EXPECT_EQ(info->dport, 40000);
    EXPECT_EQ(info->length - info->payload, 301u);
    if (info->src.Is4()) {
      EXPECT_EQ(IPv4HeaderSum(p), 0xffff);
    }
    EXPECT_EQ(TransportSum(p, *info), 0xffff) << src;
  }
  std::vector<uint8_t> small(30);
  EXPECT_EQ(BuildUDP(small, AP("192.0.2.1", 1), AP("192.0.2.2", 2), std::vector<uint8_t>(10)), 0u);
  EXPECT_EQ(BuildUDP(small, AP("192.0.2.1", 1), AP("::1", 2), {}), 0u);
}

TEST(Packet, RewriteKeepsTheSumsRight) {
  struct Case {
    const char *src, *dst, *nsrc, *ndst;
    bool tcp;
  };
  const Case cases[] = {
      {"10.9.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", true},
      {"198.18.0.1", "198.18.0.2", "203.0.113.7", "10.9.0.1", true},
      {"10.9.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", false},
      {"2001:db8::5", "2001:db8:1::9", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", true},
      {"2001:db8::5", "2001:db8:1::9", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", false},
  };
  for (const Case& c : cases) {
    auto p = c.tcp ? TCP(c.src, 43210, c.dst, 443) : UDP(c.src, 43210, c.dst, 443);
    auto info = ParsePacket(p);
    ASSERT_TRUE(info);
    RewritePacket(p, *info, AP(c.nsrc, 10001), AP(c.ndst, 7890));
    ExpectPacket(p, c.nsrc, 10001, c.ndst, 7890);
  }
  // An IPv4 UDP packet sent without a checksum keeps none.
  auto p = UDP("10.9.0.1", 1, "10.9.0.2", 2);
  p[26] = p[27] = 0;
  auto info = ParsePacket(p);
  RewritePacket(p, *info, AP("10.0.0.1", 3), AP("10.0.0.2", 4));
  EXPECT_EQ(p[26] | p[27], 0);
}

TEST(Packet, LoopbackAddressesTurnBack) {
  const std::vector<netip::IPAddr> loopback = {*netip::IPAddr::Parse("10.7.0.1"), *netip::IPAddr::Parse("fd00::7")};
  struct Case {
    const char *src, *dst;
    bool tcp, back;
  };
  const Case cases[] = {
      {"198.18.0.1", "10.7.0.1", true, true},
      {"198.18.0.1", "10.7.0.1", false, true},
      {"fdfe:dcba:9876::1", "fd00::7", true, true},
      {"fdfe:dcba:9876::1", "fd00::7", false, true},
      {"198.18.0.1", "10.7.0.2", true, false},  // another address
      {"10.7.0.1", "10.7.0.1", false, false},   // from itself: it would only come back again
      {"::ffff:10.7.0.9", "::ffff:10.7.0.1", false, false},  // an IPv6 packet never matches an IPv4 address
  };
  for (const Case& c : cases) {
    auto p = c.tcp ? TCP(c.src, 43210, c.dst, 8080) : UDP(c.src, 43210, c.dst, 8080);
    const auto before = p;
    EXPECT_EQ(ReflectLoopback(p, loopback), c.back) << c.src << " -> " << c.dst;
    if (!c.back) {
      EXPECT_EQ(p, before) << c.dst;
      continue;
    }
    // The same ports: the machine's answer goes to the client's port from the one it asked.
    ExpectPacket(p, c.dst, 43210, c.src, 8080);
  }
  // A fragment carries no ports, and is turned back all the same.
  auto frag = UDP("198.18.0.1", 1, "10.7.0.1", 2, 64);
  frag[6] = 0x00;
  frag[7] = 0x10;
  EXPECT_TRUE(ReflectLoopback(frag, loopback));
  EXPECT_EQ(frag[16], 198);
  EXPECT_FALSE(ReflectLoopback(std::span<uint8_t>(frag.data(), 19), loopback));  // too short for the addresses
  EXPECT_FALSE(ReflectLoopback(frag, {}));
}

TEST(Packet, RefusesWhatNoStackHandles) {
  auto good = UDP("10.9.0.1", 1, "10.9.0.2", 2);
  struct Case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"empty", [](std::vector<uint8_t>& p) { p.clear(); }},
      {"version 5", [](std::vector<uint8_t>& p) { p[0] = 0x55; }},
      {"header length 16", [](std::vector<uint8_t>& p) { p[0] = 0x44; }},
      {"total beyond buffer", [](std::vector<uint8_t>& p) { p[3] += 1; }},
      {"more fragments", [](std::vector<uint8_t>& p) { p[6] |= 0x20; }},
      {"fragment offset", [](std::vector<uint8_t>& p) { p[7] = 1; }},
      {"udp length beyond packet", [](std::vector<uint8_t>& p) { p[25] += 1; }},
      {"udp length below header", [](std::vector<uint8_t>& p) { p[24] = 0, p[25] = 4; }},
      {"other protocol", [](std::vector<uint8_t>& p) { p[9] = 47; }},
      {"truncated header", [](std::vector<uint8_t>& p) { p.resize(19); }},
  };
  for (const Case& c : cases) {
    auto p = good;
    c.spoil(p);
    EXPECT_FALSE(ParsePacket(p)) << c.name;
  }
  // IPv6: a hop-by-hop header is walked past; a fragment header is refused.
  auto v6 = UDP("2001:db8::1", 1, "2001:db8::2", 2);
  std::vector<uint8_t> hop(v6.begin(), v6.begin() + 40);
  hop[6] = 0;
  hop[5] += 8;
  std::vector<uint8_t> ext = {kProtoUDP, 0, 1, 4, 0, 0, 0, 0};
  hop.insert(hop.end(), ext.begin(), ext.end());
  hop.insert(hop.end(), v6.begin() + 40, v6.end());
  auto info = ParsePacket(hop);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->l4, 48u);
  EXPECT_EQ(info->dport, 2);
  hop[6] = 44;
  EXPECT_FALSE(ParsePacket(hop));
}

TEST(Packet, EchoReplies) {
  for (auto [src, dst] : {std::pair{"198.18.0.1", "198.18.0.3"}, std::pair{"fdfe:dcba:9876::1", "2001:db8::1"}}) {
    auto p = UDP(src, 0x1234, dst, 0x0007, 16);  // reshaped into an echo request below
    bool v4 = (p[0] >> 4) == 4;
    size_t l4 = v4 ? 20 : 40;
    (v4 ? p[9] : p[6]) = v4 ? kProtoICMP : kProtoICMPv6;
    if (v4) {
      p[10] = p[11] = 0;
      uint16_t s = static_cast<uint16_t>(~Checksum({p.data(), 20}));
      p[10] = static_cast<uint8_t>(s >> 8), p[11] = static_cast<uint8_t>(s);
    }
    p[l4] = v4 ? 8 : 128;
    p[l4 + 1] = 0;
    p[l4 + 4] = 0xab, p[l4 + 5] = 0xcd;
    auto info = ParsePacket(p);
    ASSERT_TRUE(info);
    p[l4 + 2] = p[l4 + 3] = 0;
    uint16_t s = v4 ? static_cast<uint16_t>(~Checksum({p.data() + l4, p.size() - l4}))
                    : static_cast<uint16_t>(~TransportSum(p, *info));
    p[l4 + 2] = static_cast<uint8_t>(s >> 8), p[l4 + 3] = static_cast<uint8_t>(s);
    EXPECT_EQ(info->sport, 0xabcd);
    ASSERT_TRUE(MakeEchoReply(p, *info));
    auto r = ParsePacket(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->icmpType, v4 ? 0 : 129);
    EXPECT_EQ(r->src.String(), dst);
    EXPECT_EQ(r->dst.String(), src);
    if (v4) {
      EXPECT_EQ(IPv4HeaderSum(p), 0xffff);
      EXPECT_EQ(Checksum({p.data() + l4, p.size() - l4}), 0xffff);
    } else {
      EXPECT_EQ(TransportSum(p, *r), 0xffff);
    }
    EXPECT_FALSE(MakeEchoReply(p, *r));  // a reply is not answered
  }
}

// An offloaded segment: its transport sum is the pseudo-header's alone.
// Rewritten as partial and then completed, it carries the sum a full
// rewrite gives.
TEST(Packet, PartialSumsRewriteAndComplete) {
  for (auto [src, dst] : {std::pair{"198.18.0.1", "203.0.113.9"}, std::pair{"fdfe:dcba:9876::1", "2001:db8::9"}}) {
    auto full = TCP(src, 40000, dst, 443);
    auto info = ParsePacket(full);
    ASSERT_TRUE(info);
    const size_t len = info->length - info->l4;
    // The pseudo-header's folded sum, not inverted, in the field.
    auto partial = full;
    uint32_t pseudo = 0;
    for (const netip::IPAddr* a : {&info->src, &info->dst}) {
      for (size_t k = 0; k < a->size(); k += 2) pseudo += static_cast<uint32_t>(a->data()[k] << 8 | a->data()[k + 1]);
    }
    uint16_t ps = Checksum({}, pseudo + kProtoTCP + static_cast<uint32_t>(len));
    partial[info->l4 + 16] = static_cast<uint8_t>(ps >> 8);
    partial[info->l4 + 17] = static_cast<uint8_t>(ps);
    VnetHdr h;
    h.flags = VnetHdr::kNeedsCsum;
    h.csumStart = static_cast<uint16_t>(info->l4);
    h.csumOffset = 16;
    const auto nat = info->src.Is4() ? AP("198.18.0.2", 10007) : AP("fdfe:dcba:9876::2", 10007);
    const auto listener = info->src.Is4() ? AP("198.18.0.1", 7001) : AP("fdfe:dcba:9876::1", 7001);
    RewritePacket(full, *info, nat, listener);
    RewritePacket(partial, *info, nat, listener, true);
    ASSERT_TRUE(CompleteChecksum(partial, h));
    EXPECT_EQ(partial, full) << src;
    auto again = ParsePacket(partial);
    ASSERT_TRUE(again);
    EXPECT_EQ(TransportSum(partial, *again), 0xffff) << src;
  }
  // A header pointing past the packet is refused.
  auto p = TCP("198.18.0.1", 1, "203.0.113.9", 2);
  VnetHdr bad;
  bad.flags = VnetHdr::kNeedsCsum;
  bad.csumStart = static_cast<uint16_t>(p.size() - 1);
  bad.csumOffset = 16;
  EXPECT_FALSE(CompleteChecksum(p, bad));
}

}  // namespace
}  // namespace veltrane::tun
