// ParseSSURL on arbitrary text: no crash, and what it returns came from the
// input (the address is a piece of it).
#include "core/listener/sing_shadowsocks/ssurl.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = veltrane::listener::sing_shadowsocks::ParseSSURL(in);
  if (u && !u->addr.empty() && in.find(u->addr) == std::string_view::npos) std::abort();
  if (u && (u->cipher.size() > size || u->password.size() > size)) std::abort();
  return 0;
}
