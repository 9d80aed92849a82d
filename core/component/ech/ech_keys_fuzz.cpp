// Server ECH keys from PEM text: the keys blob reader and the block check
// take any bytes without crashing, and every key they return lies inside
// the input.
#include "core/component/ech/ech.h"

#include "core/constant/path.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  auto keys = ech::UnmarshalECHKeys(std::span<const uint8_t>(data, size));
  if (keys.ok()) {
    size_t total = 0;
    for (const auto& k : *keys) total += 4 + k.PrivateKey.size() + k.Config.size();
    if (total != size) std::abort();
  }
  // As text: never a path here, so only armoured input is tried.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("-----BEGIN") != std::string_view::npos) {
    tls::Config cfg;
    (void)ech::LoadECHKey(text, cfg);
  }
  return 0;
}
