// The server's look at a stranger's hello: the authentication data of any
// message, and the users' check of its random.
#include "core/transport/jls/jls.h"

using namespace veltrane::transport::jls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  static const Config users[] = {{"alice", "secret"}, {"b", "p"}};
  for (uint8_t type : {uint8_t(1), uint8_t(2)}) {
    auto auth = authData(msg, type);
    if (!auth) continue;
    if (auth->size() != size) __builtin_trap();
    for (const auto& u : users) (void)jlsCheckFakeRandom(u, msg.subspan(6, 32), *auth);
  }
  return 0;
}
