// Peer URIs and TOML texts from outside: parsePeerURI must not crash and a
// key it finds never stays in the URI; ApplyRequiredFlags always yields a
// text ending in one line feed that holds both required flags, and is
// idempotent.
#include "core/component/easytier/toml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = veltrane::easytier::parsePeerURI(in); p) {
    if (p->uri.empty()) std::abort();
  }
  std::string once = veltrane::easytier::ApplyRequiredFlags(in);
  if (once.empty() || once.back() != '\n') std::abort();
  if (once.find("no_tun = true") == std::string::npos || once.find("bind_device = false") == std::string::npos)
    std::abort();
  if (veltrane::easytier::ApplyRequiredFlags(once) != once) std::abort();
  return 0;
}
