// The address split of received ShadowsocksR datagrams on any bytes.
#include "core/adapter/outbound/ssr/ssr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = veltrane::adapter::outbound::ssr::SplitDatagramAddr({data, size});
  if (r && r->second > size) __builtin_trap();
  return 0;
}
