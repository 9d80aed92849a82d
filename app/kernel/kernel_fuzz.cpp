// Fuzzes what the engine prints: its log lines as the forwarder reads them
// and its "-v" output as the version reader reads it.
#include "app/kernel/forward.h"
#include "app/kernel/version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view stripped = tamrix::kernel::StripTimeField(in);
  // What is logged is a tail of the line.
  if (stripped.size() > in.size() || in.substr(in.size() - stripped.size()) != stripped) std::abort();
  (void)tamrix::kernel::IsStartupNoise(stripped);
  if (auto v = tamrix::kernel::ParseVersion(in)) {
    // A version reads back as itself.
    if (tamrix::kernel::ParseVersion(*v) != v) std::abort();
  }
  return 0;
}
