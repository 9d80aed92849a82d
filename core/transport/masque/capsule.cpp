#include "core/transport/masque/capsule.h"

#include "core/component/tun/packet.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::masque {

namespace {

// Capsules other than DATAGRAM are skipped in pieces of this size.
constexpr size_t kSkipChunk = 4096;

// The internet checksum (RFC 1071) of data after sum.
uint16_t Sum(std::span<const uint8_t> b, uint32_t acc = 0) { return tun::Checksum(b, acc); }
uint16_t Fold(uint32_t folded) { return uint16_t(~folded); }

}  // namespace

void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(uint8_t(v));
  } else if (v < (1u << 14)) {
    out.push_back(uint8_t(0x40 | v >> 8));
    out.push_back(uint8_t(v));
  } else if (v < (1ull << 30)) {
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xFF)));
  } else {
    for (int i = 7; i >= 0; i--) out.push_back(uint8_t((i == 7 ? 0xC0 : 0) | ((v >> (8 * i)) & 0xFF)));
  }
}

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

asio::awaitable<std::error_code> CapsuleReader::fill(size_t n) {
  if (start_ > 0 && buf_.size() - start_ < n) {
    buf_.erase(buf_.begin(), buf_.begin() + long(start_));
    start_ = 0;
  }
  std::vector<uint8_t> chunk(std::max<size_t>(kSkipChunk, n));
  while (buf_.size() - start_ < n) {
    auto r = co_await c_.Read(chunk);
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + long(r.n));
    if (r.ec && buf_.size() - start_ < n) co_return r.ec;
  }
  co_return std::error_code{};
}

asio::awaitable<Result<uint64_t>> CapsuleReader::varint() {
  if (auto ec = co_await fill(1)) co_return Error(ec);
  const size_t len = size_t(1) << (buf_[start_] >> 6);
  if (auto ec = co_await fill(len)) co_return Error(ec);
  uint64_t v = buf_[start_] & 0x3F;
  for (size_t i = 1; i < len; i++) v = v << 8 | buf_[start_ + i];
  start_ += len;
  co_return v;
}

asio::awaitable<Result<std::vector<uint8_t>>> CapsuleReader::ReadDatagram() {
  for (;;) {
    auto type = co_await varint();
    if (!type) co_return type.error();
    auto length = co_await varint();
    if (!length) co_return length.error();
    if (*type != kCapsuleDatagram) {
      // Skipped as it comes, never held whole.
      for (uint64_t left = *length; left > 0;) {
        if (auto ec = co_await fill(1)) co_return Error(ec);
        const size_t n = size_t(std::min<uint64_t>(left, buf_.size() - start_));
        start_ += n;
        left -= n;
      }
      continue;
    }
    if (*length > kMaxDatagramCapsule) co_return Error::New("connect-ip: datagram capsule too large");
    if (auto ec = co_await fill(size_t(*length))) co_return Error(ec);
    std::vector<uint8_t> v(buf_.begin() + long(start_), buf_.begin() + long(start_ + *length));
    start_ += size_t(*length);
    co_return v;
  }
}

std::vector<IPRoute> DefaultRoutes() {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  return {IPRoute{netip::IPAddr::V4(0, 0, 0, 0), netip::IPAddr::V4(255, 255, 255, 255), 0},
          IPRoute{netip::IPAddr::V6({}), netip::IPAddr::V6(ones), 0}};
}

std::vector<uint8_t> RouteAdvertisement(const std::vector<IPRoute>& routes) {
  std::vector<uint8_t> value;
  for (const auto& r : routes) {
    value.push_back(r.start.Is4() ? 4 : 6);
    value.insert(value.end(), r.start.data(), r.start.data() + r.start.size());
    value.insert(value.end(), r.end.data(), r.end.data() + r.end.size());
    value.push_back(r.protocol);
  }
  std::vector<uint8_t> out;
  AppendCapsule(out, kCapsuleRouteAdvertisement, value);
  return out;
}

std::vector<uint8_t> DatagramPayload(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 1);
  out.push_back(0);  // context ID 0: a whole IP packet
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::span<const uint8_t> PacketOfDatagram(std::span<const uint8_t> payload) {
  if (payload.empty() || payload[0] != 0) return {};
  return payload.subspan(1);
}

Error CheckIncoming(std::span<const uint8_t> p) {
  if (p.empty()) return Error::New("connect-ip: empty packet");
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Error::New("connect-ip: malformed datagram: too short");
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Error::New("connect-ip: malformed datagram: too short");
    return {};
  }
  return Error::Format("connect-ip: unknown IP versions: {}", version);
}

uint16_t IPv4HeaderChecksum(std::span<const uint8_t> h) { return Fold(Sum(h)); }

Error PrepareOutgoing(std::span<uint8_t> p) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Error::New("connect-ip: IPv4 packet too short");
    if (p[8] <= 1) return Error::Format("connect-ip: datagram TTL too small: {}", p[8]);
    // The checksum covers the header the IHL gives: one that is shorter
    // than the fixed part or longer than the packet cannot be summed.
    const size_t ihl = p[0] & 0x0F;
    if (ihl < 5 || 4 * ihl > p.size())
      return Error::Format("connect-ip: IPv4 header length {} does not fit the packet", 4 * ihl);
    p[8]--;
    p[10] = p[11] = 0;
    const uint16_t sum = IPv4HeaderChecksum(p.first(4 * ihl));
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Error::New("connect-ip: IPv6 packet too short");
    if (p[7] <= 1) return Error::Format("connect-ip: datagram Hop Limit too small: {}", p[7]);
    p[7]--;
    return {};
  }
  return Error::Format("connect-ip: unknown IP versions: {}", version);
}

std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> p, size_t mtu) {
  std::vector<uint8_t> out;
  if (p.empty()) return out;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > p.size()) return out;
    // Never about an ICMP error itself (RFC 1122 3.2.2).
    if (p[9] == 1 && (p.size() <= ihl || (p[ihl] != 0 && p[ihl] != 8 && p[ihl] != 13 && p[ihl] != 14))) return out;
    const size_t quoted = std::min(p.size(), ihl + 8);
    const size_t total = 20 + 8 + quoted;
    out.assign(total, 0);
    out[0] = 0x45;
    out[2] = uint8_t(total >> 8);
    out[3] = uint8_t(total);
    out[6] = 0x40;
    out[8] = 64;
    out[9] = 1;
    std::copy_n(p.begin() + 16, 4, out.begin() + 12);  // from the destination
    std::copy_n(p.begin() + 12, 4, out.begin() + 16);  // back to the sender
    const uint16_t hs = IPv4HeaderChecksum(std::span(out).first(20));
    out[10] = uint8_t(hs >> 8);
    out[11] = uint8_t(hs);
    // Destination unreachable, fragmentation needed, with the next hop's MTU.
    out[20] = 3;
    out[21] = 4;
    const uint16_t m = uint16_t(std::min<size_t>(mtu, 0xFFFF));
    out[26] = uint8_t(m >> 8);
    out[27] = uint8_t(m);
    std::copy_n(p.begin(), quoted, out.begin() + 28);
    const uint16_t cs = Fold(Sum(std::span(out).subspan(20)));
    out[22] = uint8_t(cs >> 8);
    out[23] = uint8_t(cs);
    return out;
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    if (p[6] == 58 && (p.size() <= 40 || p[40] < 128)) return out;  // never about an ICMPv6 error
    // As much of the packet as fits in the minimum MTU.
    const size_t quoted = std::min(p.size(), size_t(1280 - 48));
    const size_t plen = 8 + quoted;
    out.assign(40 + plen, 0);
    out[0] = 0x60;
    out[4] = uint8_t(plen >> 8);
    out[5] = uint8_t(plen);
    out[6] = 58;  // ICMPv6
    out[7] = 64;
    std::copy_n(p.begin() + 24, 16, out.begin() + 8);   // from the destination
    std::copy_n(p.begin() + 8, 16, out.begin() + 24);   // back to the sender
    out[40] = 2;                                         // packet too big
    const uint32_t m = uint32_t(mtu);
    out[44] = uint8_t(m >> 24);
    out[45] = uint8_t(m >> 16);
    out[46] = uint8_t(m >> 8);
    out[47] = uint8_t(m);
    std::copy_n(p.begin(), quoted, out.begin() + 48);
    // The checksum covers the pseudo-header: addresses, length, next header.
    const uint32_t pseudo = uint32_t(Sum(std::span(out).subspan(8, 32))) + uint32_t(plen) + 58;
    const uint16_t cs = Fold(Sum(std::span(out).subspan(40), pseudo));
    out[42] = uint8_t(cs >> 8);
    out[43] = uint8_t(cs);
    return out;
  }
  return out;
}

}  // namespace veltrane::transport::masque
