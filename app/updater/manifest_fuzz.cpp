// The release manifest comes from the network before any signature is
// checked: any input must parse to a release or give an error.
#include "app/updater/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tamrix::updater::ParseManifest(in);
  if (r) {
    (void)tamrix::updater::IsNewer(r->version, "0.2.11");
    (void)tamrix::updater::CheckUrl(r->url, {true});
  }
  // The same bytes as two versions to compare.
  auto half = in.substr(0, in.size() / 2);
  (void)tamrix::updater::CompareVersions(half, in.substr(half.size()));
  return 0;
}
