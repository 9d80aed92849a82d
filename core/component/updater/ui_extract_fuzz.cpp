// Archive bytes unpacked into a fresh temporary directory: nothing may be
// written outside it, and no input may crash the reader.
#include "core/component/updater/updater.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    char tmpl[] = "/tmp/ui-extract-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    std::filesystem::create_directories(std::string(d) + "/out");
    return std::string(d);
  }();
  const std::string dest = base + "/out";
  (void)veltrane::updater::extract(std::span<const uint8_t>(data, size), dest);
  // Only dest may gain entries.
  for (const auto& e : std::filesystem::directory_iterator(base)) {
    if (e.path().filename() != "out") std::abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  std::filesystem::create_directories(dest, ec);
  return 0;
}
