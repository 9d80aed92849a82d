// IpcSet on arbitrary text in each generation: no crash, and a failed text
// leaves the device as it was.
#include "core/transport/wireguard/device.h"

#include <cstdlib>

using namespace veltrane::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Generation gen = Generation(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Device d(gen);
  if (d.IpcSet(text)) {
    if (d.PeerCount() != 0 || d.Identity().set || d.ListenPort()) std::abort();
  } else if (d.Amnezia().Validate()) {
    std::abort();
  }
  return 0;
}
