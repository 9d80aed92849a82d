// Reverse names from DNS queries: ParsePTRIPv4 either finds nothing or an
// IPv4 address whose own reverse name reads back to it.
#include "core/component/easytier/overlay.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = veltrane::easytier::ParsePTRIPv4(in);
  if (!a) return 0;
  if (!a->Is4()) std::abort();
  auto b = a->As4();
  auto back = veltrane::easytier::ParsePTRIPv4(fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0]));
  if (!back || !(*back == *a)) std::abort();
  (void)veltrane::easytier::NormalizeDNSName(in);
  (void)veltrane::easytier::IsMagicDNS(in, "et.net");
  return 0;
}
