// AmneziaWG decapsulation on arbitrary datagrams under a configuration taken
// from the input: the view stays within the datagram and is a standard
// message of a known kind; what our side disguises comes back unchanged
// unless the wire itself makes it another kind.
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/noise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace veltrane::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  AmneziaConfig c;
  for (size_t k = 0; k < 4; k++) c.s[k] = data[k] % 64;
  // Header ranges from the input, kept apart so the configuration is valid.
  for (size_t k = 0; k < 4; k++) {
    const uint32_t lo = uint32_t(k) * 1000000 + 5 + data[4 + k];
    c.h[k] = HeaderRange{lo, lo + data[8 + k]};
  }
  if (c.Validate()) std::abort();
  std::vector<uint8_t> d(data + 12, data + size);
  if (auto m = Decapsulate(c, d)) {
    if (m->data() < d.data() || m->data() + m->size() > d.data() + d.size()) std::abort();
    if (KindOf(LoadLE32(m->data())) < 0) std::abort();
  }
  // The round trip of the same bytes as a message of each kind.
  const size_t sizes[] = {kInitiationSize, kResponseSize, kCookieReplySize};
  size_t drawn = 0;
  RandomSource rnd = [&](std::span<uint8_t> b) {
    for (auto& x : b) x = uint8_t(drawn++ * 31);
  };
  for (int kind = 0; kind < 4; kind++) {
    const size_t n = kind < 3 ? sizes[kind] : std::max(kTransportMinSize, size - 12);
    std::vector<uint8_t> msg(n, 0);
    std::memcpy(msg.data(), data + 12, std::min(n, size - 12));
    StoreLE32(msg.data(), uint32_t(kind + 1));
    auto out = Encapsulate(c, kind, msg, rnd);
    // The wire cannot tell a message apart from a handshake kind read
    // first whose size it has and whose header range holds its bytes at
    // that kind's padding: such a message is read as that kind.
    bool ambiguous = false;
    for (int k = 0; k < std::min(kind, 3); k++) {
      const size_t pad = size_t(c.s[size_t(k)]);
      ambiguous = ambiguous || (out.size() == pad + sizes[k] && c.Header(k).Contains(LoadLE32(out.data() + pad)));
    }
    if (ambiguous) continue;
    auto back = Decapsulate(c, out);
    if (!back || back->size() != msg.size() || std::memcmp(back->data(), msg.data(), n) != 0) std::abort();
  }
  return 0;
}
