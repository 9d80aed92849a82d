// ECH configuration lists from DNS answers: no input may crash the parser,
// and every configuration it returns re-reads to itself.
#include "core/component/ech/echparser/echparser.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::ech::echparser;
  auto list = ParseECHConfigList(std::span<const uint8_t>(data, size));
  if (!list.ok()) return 0;
  for (const auto& c : *list) {
    auto again = ParseECHConfig(c.raw);
    if (again.err || again.skip || again.config.raw != c.raw || again.config.PublicName != c.PublicName) std::abort();
  }
  (void)FirstPublicName(std::span<const uint8_t>(data, size));
  return 0;
}
