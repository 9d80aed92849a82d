#include "core/constant/features/features.h"

#include <sys/utsname.h>

#ifndef VELTRANE_AMD64_LEVEL
#define VELTRANE_AMD64_LEVEL ""
#endif

namespace veltrane::constant::features {

const std::vector<std::string>& Tags() {
  // The user-space network stack of the TUN inbound is always built in.
  static const std::vector<std::string> tags = {"with_gvisor"};
  return tags;
}

std::string_view AMD64Level() { return VELTRANE_AMD64_LEVEL; }

PlatformInfo ParseKernelRelease(std::string_view release) {
  PlatformInfo info;
  info.Release = std::string(release);
  uint32_t* parts[] = {&info.Major, &info.Minor, &info.Patch};
  size_t i = 0;
  for (uint32_t* part : parts) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    uint64_t v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(release[i] - '0');
      if (v > UINT32_MAX) v = UINT32_MAX;
      ++i;
    }
    *part = static_cast<uint32_t>(v);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return info;
}

const PlatformInfo& Platform() {
  static const PlatformInfo info = [] {
    struct utsname u {};
    if (uname(&u) != 0) return PlatformInfo{};
    return ParseKernelRelease(u.release);
  }();
  return info;
}

}  // namespace veltrane::constant::features
