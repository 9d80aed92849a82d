// The tunnel client's parsers of what a server sends: the authorize reply
// the lines of a poll download and a proxy's answer to CONNECT.
#include "core/transport/sudoku/obfs/httpmask/client.h"

using namespace veltrane;
namespace hm = veltrane::sudoku::httpmask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  (void)hm::ParseAuthorizeResponse(v);
  (void)hm::FindAuthorizeField(v, "cap=");
  (void)hm::ProxyConnectStatus(v, "t:1");
  for (size_t at = 0; at <= v.size();) {
    size_t nl = v.find('\n', at);
    if (nl == std::string_view::npos) nl = v.size();
    (void)hm::DecodePollLine(v.substr(at, nl - at));
    at = nl + 1;
  }
  return 0;
}
