// The input path of a KCP session: cipher header, FEC and segments, fed
// datagram by datagram (the first byte picks the layers).
#include "core/transport/kcp/kcp.h"
#include "core/transport/kcp/packet.h"

#include <cstdint>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::transport::kcp;
  if (size < 1) return 0;
  PacketOptions o;
  o.crypt = (data[0] & 1) ? "none" : "null";
  if (data[0] & 2) {
    o.dataShards = 1 + (data[0] >> 4) % 10;
    o.parityShards = 1 + (data[0] >> 2) % 3;
  }
  PacketCodec codec(o);
  std::vector<uint8_t> out(4096);
  std::optional<Kcp> k;
  uint32_t now = 0;
  // Datagrams: a 2-byte length, then the bytes.
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, size - at - 2);
    std::vector<uint8_t> d(data + at + 2, data + at + 2 + n);
    at += 2 + n;
    (void)codec.Decode(d, [&](std::span<const uint8_t> p) {
      if (!k)
        if (auto h = PeekOpening(PacketOptions{}, nullptr, p)) k.emplace(h->conv, [](std::span<const uint8_t>) {});
      if (k) (void)k->Input(p, now, true);
    });
    now += 10;
    if (!k) continue;
    k->Flush(now);
    while (k->Recv(out) > 0) {
    }
  }
  return 0;
}
