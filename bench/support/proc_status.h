// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), for benches
// that report memory; -1 when it cannot be read.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace veltrane::bench {

inline long StatusKiB(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = -1;
  while (f >> k) {
    if (k == field) {
      f >> v;
      return v;
    }
  }
  return -1;
}

}  // namespace veltrane::bench
