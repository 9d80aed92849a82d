// Fuzzes what reaches the proxies module from outside: the engine's bodies
// (connections, proxies, delays), the web UI's selection target and the
// merged configuration text.
#include "app/json/reader.h"
#include "app/kernel_api/records.h"
#include "app/proxies/flat.h"
#include "app/proxies/main_group.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = kernel_api::DecodeConnections(in); c.ok()) {
    // What is written back reads back the same.
    auto again = kernel_api::DecodeConnections(kernel_api::ConnectionsJson(*c));
    if (!again.ok() || kernel_api::ConnectionsJson(*again) != kernel_api::ConnectionsJson(*c)) std::abort();
  }
  if (auto p = kernel_api::DecodeProxies(in); p.ok()) {
    auto again = kernel_api::DecodeProxies(kernel_api::ProxiesJson(*p));
    if (!again.ok() || again->proxies.size() != p->proxies.size()) std::abort();
    auto names = proxies::MainGroupNamesOf(std::nullopt);
    (void)proxies::FlatViewJson(proxies::BuildFlatView(*p, names));
  }
  (void)kernel_api::DecodeProxyDelay(in);
  (void)kernel_api::DecodeGroupDelays(in);
  if (auto v = json::Read(in); v.ok()) {
    if (auto t = proxies::DecodeSelectTarget(*v); t.ok()) {
      auto steps = proxies::SelectionSteps(*t, {});
      if (steps.empty() || steps.size() > 2) std::abort();
    }
  }
  auto names = proxies::MainGroupNamesOf(in);
  if (names.main.empty() || names.automatic.empty()) std::abort();
  return 0;
}
