// Downloaded provider content and subscription headers from outside: the
// proxies parser may refuse content but must not fail otherwise, every
// proxy it returns has a name, and no two share one; the header reader
// takes any text.
#include "core/adapter/provider/parser.h"
#include "core/log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::adapter::provider;
  static const ProxiesParser parser = [] {
    veltrane::log::SetLevel(veltrane::log::LogLevel::kSilent);
    return *NewProxiesParser("fuzz", nullptr, "a`b|c`", "x", "vmess|SS", "", {}, "");
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NewSubscriptionInfo(text);
  auto r = parser(std::span<const uint8_t>(data, size));
  if (!r.ok()) return 0;
  if (r->empty()) std::abort();
  std::set<std::string> names;
  for (const auto& p : *r) {
    if (!names.insert(p->Name()).second) std::abort();
  }
  return 0;
}
