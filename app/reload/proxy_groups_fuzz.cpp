// Fuzzes the proxy-group view of an engine configuration: any text gives a
// list of non-empty names or none, never a crash.
#include "app/logging/log.h"
#include "app/reload/proxy_groups.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
// The warning of a broken text is expected; keep the console quiet.
class Discard : public tamrix::log::Sink {
 public:
  void Write(const tamrix::log::Record&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamrix::log::SetSink(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto names = tamrix::reload::ReadProxyGroupsFromYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& n : names) {
    if (n.empty()) std::abort();
  }
  return 0;
}
