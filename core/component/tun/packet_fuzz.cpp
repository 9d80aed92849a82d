// Packets from the TUN device are outside input: reading, rewriting and
// answering them must never read or write out of bounds.
#include "core/component/tun/coalesce.h"
#include "core/component/tun/packet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::vector<uint8_t> pkt(data, data + size);
  {
    // Any bytes at all, fragments and unknown protocols included.
    std::vector<uint8_t> raw(pkt);
    const netip::IPAddr fixed[] = {netip::IPAddr::V4(10, 7, 0, 1), netip::IPAddr::V6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})};
    (void)tun::ReflectLoopback(raw, fixed);
  }
  auto info = tun::ParsePacket(pkt);
  if (!info) return 0;
  if (info->src != info->dst) {
    // Turned back once, a packet reads with its ends swapped; twice, it is what it was.
    std::vector<uint8_t> back(pkt);
    const netip::IPAddr to[] = {info->dst}, from[] = {info->src};
    if (!tun::ReflectLoopback(back, to)) std::abort();
    auto b = tun::ParsePacket(back);
    if (!b || b->src != info->dst || b->dst != info->src || b->sport != info->sport) std::abort();
    if (!tun::ReflectLoopback(back, from) || back != pkt) std::abort();
  }
  if (info->proto == tun::kProtoTCP || info->proto == tun::kProtoUDP) {
    netip::IPAddr a = info->src.Is4() ? netip::IPAddr::V4(198, 18, 0, 2) : netip::IPAddr::V6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    // The offloaded form: partial sums rewritten, then completed from the header.
    std::vector<uint8_t> partial(pkt);
    tun::RewritePacket(partial, *info, {a, 10001}, {info->dst, 7890}, true);
    tun::VnetHdr h;
    h.flags = tun::VnetHdr::kNeedsCsum;
    h.csumStart = static_cast<uint16_t>(info->l4);
    h.csumOffset = info->proto == tun::kProtoTCP ? 16 : 6;
    if (!tun::CompleteChecksum(partial, h)) std::abort();
    h.csumStart = static_cast<uint16_t>(size > 1 ? data[0] << 8 | data[1] : 0);
    (void)tun::CompleteChecksum(partial, h);
    tun::RewritePacket(pkt, *info, {a, 10001}, {info->dst, 7890});
    auto again = tun::ParsePacket(pkt);
    if (!again || again->length != info->length || again->sport != 10001) std::abort();
    std::vector<uint8_t> out(info->length + 60);
    std::span<const uint8_t> payload(pkt.data() + info->payload, info->length - info->payload);
    if (tun::BuildUDP(out, {info->dst, info->dport}, {a, 1}, payload) == 0) std::abort();
    if (info->proto == tun::kProtoTCP) {
      // The packet, its follower and itself again, joined as they may be.
      static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      tun::Coalescer c;
      for (int i = 0; i < 3; ++i) {
        auto copy = std::make_shared<std::vector<uint8_t>>(pkt.begin(), pkt.begin() + static_cast<long>(info->length));
        if (i == 1) {
          uint8_t* seq = copy->data() + info->l4 + 4;
          uint32_t v = (uint32_t{seq[0]} << 24 | uint32_t{seq[1]} << 16 | uint32_t{seq[2]} << 8 | seq[3]) +
                       static_cast<uint32_t>(payload.size());
          for (int k = 0; k < 4; ++k) seq[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        }
        buf::Buffer b = buf::Buffer::AsShared({copy->data(), copy->size()}, copy);
        auto ci = tun::ParsePacket(b.Bytes());
        if (!ci || !c.Add(null, b, *ci, h)) continue;
        if (b.Cap() != 0) std::abort();
      }
      c.Flush();
    }
  } else {
    std::vector<uint8_t> out(info->length + 60);
    std::span<const uint8_t> data(pkt.data() + info->payload, info->length - info->payload);
    size_t n = tun::BuildEchoReply(out, info->dst, info->src, info->sport, 1, data);
    auto built = tun::ParsePacket(std::span<const uint8_t>(out.data(), n));
    if (n == 0 || !built || built->sport != info->sport) std::abort();
    if (tun::MakeEchoReply(pkt, *info) && !tun::ParsePacket(pkt)) std::abort();
  }
  return 0;
}
