// What this build carries and what it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant::features {

// The build's feature tags; the version banner joins them with ", ".
const std::vector<std::string>& Tags();

// The x86-64 micro-architecture level the build was made for ("v1"), or
// empty when the build recorded none.
std::string_view AMD64Level();

// The running kernel, read once from uname(2).
struct PlatformInfo {
  std::string Release;  // e.g. "6.1.0-18-amd64"
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Patch = 0;
};
const PlatformInfo& Platform();
// The numbers of a release text: leading decimal groups separated by ".",
// up to the first other character; missing groups are 0.
PlatformInfo ParseKernelRelease(std::string_view release);

}  // namespace veltrane::constant::features
