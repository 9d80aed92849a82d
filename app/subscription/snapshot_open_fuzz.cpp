// The open of "availability.bin" on arbitrary bytes under a fixed key:
// nothing passes but what the key sealed.
#include "app/subscription/snapshot_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamrix::subscription::SnapshotKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto plain = tamrix::subscription::OpenBytes(key, file);
  if (plain && size < 28) std::abort();
  if (size >= 12) {
    // Sealing the input under its own first 12 bytes opens back to it.
    std::array<uint8_t, 12> nonce{};
    std::copy(data, data + 12, nonce.begin());
    auto sealed = tamrix::subscription::SealBytes(key, nonce, file.substr(12));
    if (!sealed) std::abort();
    auto back = tamrix::subscription::OpenBytes(key, *sealed);
    if (!back || *back != file.substr(12)) std::abort();
  }
  return 0;
}
