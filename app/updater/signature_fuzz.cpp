// A release's signature text comes from the manifest: any input must parse
// to a signature or give an error, and verifying it must not crash.
#include "app/updater/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = tamrix::updater::ParseSignature(in);
  if (s) {
    tamrix::updater::PublicKey k;
    k.key_id = s->key_id;
    (void)tamrix::updater::Verify(k, *s, in);
  }
  return 0;
}
