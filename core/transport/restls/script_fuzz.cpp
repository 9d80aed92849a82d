#include "core/transport/restls/restls.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace veltrane::transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = ParseScript(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s.ok()) {
    for (const auto& l : *s)
      if (l.Len < 1 || l.Len > 16384 || l.Spread < 0 || l.Spread > 16384 || l.Answers < 0 || l.Answers > 255) std::abort();
  }
  return 0;
}
