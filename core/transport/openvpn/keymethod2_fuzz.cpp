// The server's key method 2 record on arbitrary bytes: the parser never
// consumes more than it was given, and a record RecordComplete calls whole
// parses, consuming exactly that length.
#include "core/transport/openvpn/keymethod2.h"

#include <cstdlib>

using namespace veltrane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto r = ParseServerKeyMethod2RecordConsumed(b);
  if (r && r->consumed > size) abort();
  auto c = RecordComplete(b);
  if (c.complete) {
    if (!r || r->consumed != c.length || c.length > size) abort();
  }
  return 0;
}
