// parseBasicAuth on any header value: what it accepts must come back from
// the header our client would send for the same credentials.
#include "core/transport/trusttunnel/protocol.h"

#include <cstdlib>

using namespace veltrane::transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto c = parseBasicAuth(value);
  if (!c) return 0;
  if (c->user.find(':') != std::string::npos) std::abort();
  auto again = parseBasicAuth(BasicAuth(c->user, c->password));
  if (!again || again->user != c->user || again->password != c->password) std::abort();
  return 0;
}
