// The push-text readers on arbitrary bytes: controlMessageError,
// takePushReply and parseAuthPendingTimeout never fail loudly, the rest is
// a tail of the input, and an auth-pending timeout stays within its bound.
#include "core/transport/openvpn/push.h"

#include <cstdlib>
#include <string_view>

using namespace veltrane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  (void)controlMessageError(b);
  auto t = takePushReply(b);
  if (t.rest.size() > size) abort();
  if (t.complete && (!t.reply || !t.reply->hasPushReply)) abort();
  if (t.reply && t.reply->pushContinuation > 2) abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = parseAuthPendingTimeout(text);
  if (p && p->authPendingTimeout > kAuthPendingMax) abort();
  return 0;
}
