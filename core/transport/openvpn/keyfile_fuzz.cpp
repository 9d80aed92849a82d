// The two key file decoders on arbitrary text: a static key is always 256
// bytes, a tls-crypt-v2 client key 256 bytes and a non-empty wrapped key.
#include "core/transport/openvpn/control_crypt.h"

#include <cstdlib>
#include <string_view>

using namespace veltrane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = DecodeStaticKey(text);
  if (k && k->size() != 256) abort();
  auto v2 = DecodeTLSCryptV2ClientKey(text);
  if (v2 && (v2->key.size() != 256 || v2->wrapped.empty())) abort();
  return 0;
}
