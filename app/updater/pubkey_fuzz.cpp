// The updater's key is a build or test setting in three accepted forms: any
// text must parse to a key or give an error.
#include "app/updater/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tamrix::updater::ParsePublicKey(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
