// Subscription texts from outside: the conversion may refuse a text but must
// not fail otherwise, and every record it gives carries a name and a type
// and writes as YAML.
#include "core/common/convert/convert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = veltrane::convert::ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) {
    if (r.error().Message() != "convert v2ray subscribe error: format invalid") std::abort();
    return 0;
  }
  if (r->empty()) std::abort();
  for (const auto& record : *r) {
    const auto* type = record.Find("type");
    if (!record.Contains("name") || !type || type->kind() != veltrane::yaml::Kind::kString) std::abort();
    (void)veltrane::yaml::Write(veltrane::yaml::Value(record));
  }
  return 0;
}
