// The hello parsers of the ShadowTLS server on one record: the server name
// of a ClientHello and the TLS 1.3 check of a ServerHello.
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"

using namespace veltrane::transport::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rec(data, size);
  auto name = extractServerName(rec);
  if (name && name->empty()) __builtin_trap();
  (void)isServerHelloSupportTLS13(rec);
  (void)serverRandom(rec);
  return 0;
}
