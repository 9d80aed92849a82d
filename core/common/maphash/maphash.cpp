#include "core/common/maphash/maphash.h"

#include <xxhash.h>

#include <sys/random.h>

#include <cstring>
#include <random>

namespace veltrane::maphash {

Seed MakeSeed() {
  uint64_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      std::random_device rd;
      v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
  }
  return Seed(v);
}

uint64_t HashBytes(Seed seed, const void* data, size_t len) { return XXH3_64bits_withSeed(data, len, seed.Bits()); }

uint64_t HashAddr(Seed seed, const netip::IPAddr& a) {
  // Family, then the address bytes; the zone (rarely set) is chained on.
  uint8_t buf[17];
  buf[0] = a.Is4() ? 4 : a.Is6() ? 6 : 0;
  std::memcpy(buf + 1, a.data(), a.size());
  uint64_t h = XXH3_64bits_withSeed(buf, 1 + a.size(), seed.Bits());
  if (!a.Zone().empty()) h = XXH3_64bits_withSeed(a.Zone().data(), a.Zone().size(), h);
  return h;
}

uint64_t HashAddrPort(Seed seed, const netip::AddrPort& ap) {
  uint8_t port[2] = {static_cast<uint8_t>(ap.port >> 8), static_cast<uint8_t>(ap.port)};
  return XXH3_64bits_withSeed(port, sizeof port, HashAddr(seed, ap.addr));
}

}  // namespace veltrane::maphash
