// State object names from the library: an accepted name never leaves the
// state directory (its path stays below it, segment by segment), and the
// parsers of outside texts never accept what does not print back the same.
#include "core/component/zerotier/zerotier.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zt = veltrane::zerotier;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!zt::CheckStateName(in)) {
    const std::filesystem::path base("/state");
    auto p = (base / std::string(in)).lexically_normal();
    auto rel = p.lexically_relative(base);
    if (rel.empty() || *rel.begin() == ".." || p == base) std::abort();
  }
  if (auto a = zt::ParseNodeAddress(in)) {
    auto back = zt::ParseNodeAddress(zt::FormatNodeAddress(*a));
    if (!back || *back != *a) std::abort();
  }
  if (auto n = zt::ParseNetworkID(in); n && (*n == 0 || *zt::ParseNetworkID(fmt::format("{:016x}", *n)) != *n))
    std::abort();
  (void)zt::ParseFallbackMode(in);
  return 0;
}
