// The readers of configuration and download texts: range lists, bandwidths,
// UUIDs and hash texts.
#include "core/common/utils/hash.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/utils.h"
#include "core/common/utils/uuid.h"

#include <cstdlib>
#include <string_view>

using namespace veltrane::utils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto r = NewUnsignedRanges<uint16_t>(s)) {
    // What is read prints back to a text that reads the same.
    auto again = NewUnsignedRanges<uint16_t>(r->String());
    if (!again || !(*again == *r)) std::abort();
    size_t n = 0;
    r->Range([&](uint16_t) { return ++n < 1000; });
  }
  (void)NewUnsignedRange<uint64_t>(s);
  (void)StringToBps(s);
  (void)Reverse(s);
  if (auto u = ParseUUID(s)) {
    if (ParseUUID(u->String()) != u) std::abort();
  }
  HashType h;
  if (!h.UnmarshalText(s) && h.String().size() != 32) std::abort();
  return 0;
}
