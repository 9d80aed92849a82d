#include "core/common/utils/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace veltrane::utils {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("cryptographic random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace veltrane::utils
