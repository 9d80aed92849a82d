// StringMapFromBytes, the padding factory built from the same bytes, the
// sizes of its packets and the records they shape.
#include "core/transport/anytls/padding.h"

#include <cstdlib>

using namespace veltrane::transport::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = StringMapFromBytes(in);
  auto again = StringMapFromBytes(m.ToBytes());
  if (again.size() > m.size()) std::abort();
  auto f = NewPaddingFactory(in);
  if (!f) return 0;
  std::vector<uint8_t> payload(size % 2048, 0x5a);
  for (uint32_t pkt = 0; pkt < 12; pkt++) {
    auto sizes = f->GenerateRecordPayloadSizes(pkt);
    auto records = ShapeRecords(payload, sizes);
    size_t carried = 0;
    for (const auto& r : records) {
      if (r.size() > payload.size() + 7 + kMaxWasteFiller) std::abort();
      carried += r.size();
    }
    if (carried < payload.size()) std::abort();
  }
  return 0;
}
