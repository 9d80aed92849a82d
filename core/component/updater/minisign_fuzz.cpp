// Signature and key texts from anywhere: parsing and checking never crash.
#include "core/component/updater/minisign.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = veltrane::updater::minisign::ParsePublicKey("RWQOjuQxajFzQInjg5PBwtEQ/wSxQdPCtj1PvuqK1W8BoF2ziJYZoYhG");
  auto sig = veltrane::updater::minisign::ParseSignature(text);
  if (key && sig) (void)veltrane::updater::minisign::Verify(*key, *sig, std::span<const uint8_t>(data, size));
  (void)veltrane::updater::minisign::ParsePublicKey(text);
  return 0;
}
