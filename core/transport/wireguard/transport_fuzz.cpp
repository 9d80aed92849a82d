// The transport reader and its receive window on a stream of arbitrary
// messages: what opens lies within the message, and no counter opens twice.
#include "core/transport/wireguard/session.h"

#include <cstdlib>
#include <set>
#include <vector>

using namespace veltrane::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Key a{}, b{};
  a.fill(1);
  b.fill(2);
  Keypair sender(a, b, 7, 9), receiver(b, a, 9, 7);
  std::set<uint64_t> seen;
  // Each record: 2 bytes length, then either the bytes as a message or, when
  // its first byte is odd, a genuine message whose counter the sender jumps
  // to by sealing keep-alives (few, so the input stays cheap).
  size_t at = 0;
  std::vector<uint8_t> buf;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>(size - at - 2, size_t(data[at]) | size_t(data[at + 1]) << 8);
    const uint8_t* p = data + at + 2;
    at += 2 + n;
    if (n && (p[0] & 1)) {
      const size_t skip = p[0] >> 4;
      buf.assign(TransportSize(0), 0);
      for (size_t i = 0; i < skip; i++) sender.Seal(buf, 0);
      buf.assign(TransportSize(n - 1), 0);
      std::copy(p + 1, p + n, buf.begin() + kTransportHeaderSize);
      if (!sender.Seal(buf, n - 1)) std::abort();
      // A genuine message may be sent again to test the window.
      for (int rep = 0; rep < 2; rep++) {
        std::vector<uint8_t> m = buf;
        auto o = receiver.Open(m);
        const uint64_t counter = LoadLE64(buf.data() + 8);
        if (o && !seen.insert(counter).second) std::abort();
        if (rep == 1 && o) std::abort();
      }
    } else {
      std::vector<uint8_t> m(p, p + n);
      auto o = receiver.Open(m);
      if (o && (o->data() < m.data() || o->data() + o->size() > m.data() + m.size())) std::abort();
      if (o && !seen.insert(LoadLE64(m.data() + 8)).second) std::abort();
    }
  }
  return 0;
}
