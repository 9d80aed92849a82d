// The range texts of the XHTTP options on arbitrary input: a parsed range
// is ordered and non-negative, and its draws stay inside it.
#include "core/transport/xhttp/config.h"

#include <cstdlib>

namespace xh = veltrane::transport::xhttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('|');
  auto r = xh::ParseRange(text.substr(0, cut), cut == std::string_view::npos ? "30" : text.substr(cut + 1));
  if (r) {
    if (r->Min < 0 || r->Max < r->Min) std::abort();
    for (int i = 0; i < 4; i++) {
      const int64_t v = r->Rand();
      if (v < r->Min || v > r->Max) std::abort();
    }
  }
  xh::Config c;
  c.UplinkChunkSize = std::string(text);
  if (auto k = c.GetNormalizedUplinkChunkSize(); k && (k->Min < 64 && k->Max != 0)) std::abort();
  c.SessionTable = "Base62";
  c.SessionLength = std::string(text.substr(0, std::min<size_t>(text.size(), 12)));
  if (auto g = c.GetGenerateSessionID(); g) {
    auto len = xh::ParseRange(c.SessionLength, "16-32");
    // A generator for a range too wide to fill is never called here.
    if (len && len->Max <= 4096) {
      const std::string id = (*g)();
      if (static_cast<int64_t>(id.size()) < len->Min || static_cast<int64_t>(id.size()) > len->Max) std::abort();
    }
  }
  return 0;
}
