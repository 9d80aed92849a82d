#include "core/component/tun/coalesce.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::tun {

namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08;
// An IP packet's length field holds at most this.
constexpr size_t kMaxSegment = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Whether two packets of one flow may be one segment: the same IP fields
// but lengths and identification, and the same TCP header but sequence
// number, checksum and push flag (what the kernel's receive offload asks).
bool SameHeaders(const uint8_t* a, const uint8_t* b, size_t l4, size_t hdr) {
  if (l4 == 20) {
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) return false;
  } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) {
    return false;
  }
  const uint8_t *ta = a + l4, *tb = b + l4;
  return std::memcmp(ta + 8, tb + 8, 5) == 0 && (ta[13] & ~kPsh) == (tb[13] & ~kPsh) &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, hdr - l4 - 18) == 0;
}

void WriteV(int fd, const iovec* iov, int n) {
  ssize_t r;
  do {
    r = ::writev(fd, iov, n);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

bool Coalescer::Add(int fd, buf::Buffer& b, const PacketInfo& info, const VnetHdr& h) {
  std::span<const uint8_t> pkt = b.Bytes();
  const uint8_t* p = pkt.data();
  const bool v4 = info.src.Is4();
  const size_t hdr = info.payload, payload = info.length - info.payload;
  std::array<uint8_t, 36> key{};
  const size_t keyLen = v4 ? 12 : 36;
  std::memcpy(key.data(), p + (v4 ? 12 : 8), keyLen - 4);
  std::memcpy(key.data() + keyLen - 4, p + info.l4, 4);
  auto held = std::find_if(trains_.begin(), trains_.end(),
                           [&](const Train& t) { return t.fd == fd && t.keyLen == keyLen && t.key == key; });
  const uint8_t flags = p[info.l4 + 13];
  // Only data the kernel made and left unsummed, in packets of no options
  // but TCP's: what was summed elsewhere keeps the sum it came with.
  const bool joinable = (h.flags & VnetHdr::kNeedsCsum) != 0 && h.gsoType == VnetHdr::kGsoNone &&
                        info.l4 == (v4 ? 20u : 40u) && (v4 || p[6] == kProtoTCP) && payload > 0 &&
                        (flags & ~kPsh) == kAck && pkt.size() == info.length;
  if (held != trains_.end()) {
    Train& t = *held;
    if (joinable && t.open && payload <= t.mss && hdr == t.hdr && Get32(p + info.l4 + 4) == t.next &&
        t.bytes + payload <= kMaxSegment && SameHeaders(t.parts[0].Bytes().data(), p, info.l4, hdr)) {
      t.bytes += payload;
      t.next += static_cast<uint32_t>(payload);
      t.psh = (flags & kPsh) != 0;
      t.open = payload == t.mss && !t.psh;
      t.parts.push_back(std::move(b));
      b = buf::Buffer();
      if (!t.open || t.bytes + t.mss > kMaxSegment || t.parts.size() == kMaxParts) {
        Write(t);
        Release(t);
        trains_.erase(held);
      }
      return true;
    }
    // Its flow goes on in order: what is held first, then this packet.
    Write(t);
    Release(t);
    trains_.erase(held);
  }
  if (!joinable || (flags & kPsh) != 0) return false;
  if (trains_.size() == kTrains) {
    Write(trains_.front());
    Release(trains_.front());
    trains_.erase(trains_.begin());
  }
  Train& t = trains_.emplace_back();
  t.fd = fd;
  t.key = key;
  t.keyLen = keyLen;
  t.h = h;
  t.l4 = info.l4;
  t.hdr = hdr;
  t.mss = payload;
  t.bytes = info.length;
  t.next = Get32(p + info.l4 + 4) + static_cast<uint32_t>(payload);
  t.parts.push_back(std::move(b));
  b = buf::Buffer();
  return true;
}

void Coalescer::Write(Train& t) {
  std::span<uint8_t> first = t.parts[0].Bytes();
  if (t.parts.size() == 1) {
    iovec iov[2] = {{&t.h, sizeof t.h}, {first.data(), first.size()}};
    WriteV(t.fd, iov, 2);
    return;
  }
  // The joined headers are a copy: if the device refuses the segment, the
  // packets go as they came.
  uint8_t head[120];
  std::memcpy(head, first.data(), t.hdr);
  const bool v4 = t.l4 == 20;
  if (t.psh) head[t.l4 + 13] |= kPsh;
  if (v4) {
    Put16(head + 2, static_cast<uint16_t>(t.bytes));
    Put16(head + 10, 0);
    Put16(head + 10, static_cast<uint16_t>(~Checksum({head, 20})));
  } else {
    Put16(head + 4, static_cast<uint16_t>(t.bytes - 40));
  }
  // The partial sum is the pseudo-header's, which holds the length.
  const size_t alen = v4 ? 4 : 16, tcpLen = t.bytes - t.l4;
  uint32_t s = Checksum({head + (v4 ? 12 : 8), 2 * alen});
  s += kProtoTCP + static_cast<uint32_t>(tcpLen >> 16) + static_cast<uint32_t>(tcpLen & 0xffff);
  Put16(head + t.l4 + 16, Checksum({}, s));
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.gsoType = v4 ? VnetHdr::kGsoTCPv4 : VnetHdr::kGsoTCPv6;
  h.hdrLen = static_cast<uint16_t>(t.hdr);
  h.gsoSize = static_cast<uint16_t>(t.mss);
  h.csumStart = static_cast<uint16_t>(t.l4);
  h.csumOffset = 16;
  std::array<iovec, 2 + kMaxParts> iov;
  iov[0] = {&h, sizeof h};
  iov[1] = {head, t.hdr};
  for (size_t i = 0; i < t.parts.size(); ++i) {
    std::span<uint8_t> b = t.parts[i].Bytes().subspan(t.hdr);
    iov[i + 2] = {b.data(), b.size()};
  }
  ssize_t r;
  do {
    r = ::writev(t.fd, iov.data(), static_cast<int>(t.parts.size() + 2));
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == EINVAL) {
    // A kernel that takes no segments from us: the packets one by one.
    for (buf::Buffer& part : t.parts) {
      std::span<uint8_t> b = part.Bytes();
      iovec one[2] = {{&t.h, sizeof t.h}, {b.data(), b.size()}};
      WriteV(t.fd, one, 2);
    }
  }
}

void Coalescer::Release(Train& t) {
  for (buf::Buffer& b : t.parts) spare_.push_back(std::move(b));
  t.parts.clear();
}

void Coalescer::Flush() {
  for (Train& t : trains_) {
    Write(t);
    Release(t);
  }
  trains_.clear();
}

bool Coalescer::Spare(buf::Buffer& b) {
  if (spare_.empty()) return false;
  b = std::move(spare_.back());
  spare_.pop_back();
  b.Reset();
  return true;
}

}  // namespace veltrane::tun
