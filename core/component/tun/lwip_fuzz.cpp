// The packet path into lwIP: any bytes read from the device go through the
// address and port take-over into lwIP's IP, TCP, UDP and ICMP input.
#include "core/component/tun/lwip_stack.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrane::tun::LwipFuzzInput(std::span<const uint8_t>(data, size));
  return 0;
}
