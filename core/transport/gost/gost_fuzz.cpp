// What a GOST relay server sends: the response, then length-prefixed
// datagrams of a UDP association.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/gost/gost.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto c = testing::ScriptedConn::Make(io.get_executor(), in, {.chunks = {3, 1, 7}});
  testing::RunCo(io, [](std::shared_ptr<testing::ScriptedConn> c) -> asio::awaitable<void> {
    if (auto awaited = co_await transport::gost::ReadRelayConnectResponse(*c)) co_return;
    auto pc = std::make_shared<transport::gost::RelayPacketConn>(c, net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 4), 53}));
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 32; i++) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
    }
  }(c));
  return 0;
}
