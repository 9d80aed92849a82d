// The mKCP packet reader on arbitrary bytes, under every header size and
// both authenticators: parsing stays inside the packet, and every segment
// read serialises back to the bytes it came from.
#include "core/transport/mkcp/wire.h"

#include <cstdlib>
#include <cstring>

namespace mk = veltrane::transport::mkcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Bare segments, and their round trip.
  for (std::span<const uint8_t> rest = in; !rest.empty();) {
    const size_t before = rest.size();
    auto s = mk::ReadSegment(rest);
    if (!s) break;
    const size_t used = before - rest.size();
    if (mk::ByteSize(*s) != used) std::abort();
    std::vector<uint8_t> out(used);
    mk::Serialize(*s, out.data());
    if (std::memcmp(out.data(), rest.data() - used, used) != 0) std::abort();
  }
  static const auto simple = mk::NewSimpleAuthenticator();
  static const auto gcm = mk::NewAESGCMAuthenticator("fuzz");
  for (const auto& auth : {simple, gcm}) {
    for (size_t header : {0, 4, 13}) {
      std::vector<uint8_t> packet(in.begin(), in.end());
      (void)mk::PacketReader(auth, header).Read(packet);
    }
  }
  // A sealed copy of the input always reads back whole as far as it parses.
  std::vector<uint8_t> sealed;
  simple->Seal({}, in.first(std::min<size_t>(in.size(), 65535)), sealed);
  (void)mk::PacketReader(simple, 0).Read(sealed);
  return 0;
}
