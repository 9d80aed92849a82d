#include "core/component/sniffer/proto/quic.h"

#include <cstddef>
#include <cstdint>

// Each input is a flow: datagrams split at a 0xff 0xfe marker pair.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrane::sniffer::QuicInitialReader r;
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || (i + 1 < size && data[i] == 0xff && data[i + 1] == 0xfe)) {
      auto got = r.ReadDatagram({data + start, i - start});
      if (!got.ok() || (got->has_value())) return 0;
      start = i + 2;
      i++;
    }
  }
  return 0;
}
