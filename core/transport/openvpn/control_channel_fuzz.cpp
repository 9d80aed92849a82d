// The reliable control channel's read over scripted packets from a server
// whose session is known: arbitrary bodies and headers under tls-crypt
// (wrapped by the server's side, so decoding gets past authentication),
// checked for in-order delivery of message ids.
#include "core/transport/openvpn/control_channel.h"
#include "core/transport/openvpn/control_crypt.h"
#include "core/transport/openvpn/control_test_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

using namespace veltrane;
using namespace veltrane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(256, 0x5c);
  static const auto ours = *TLSCrypt::New(key, true);
  static const auto server = *TLSCrypt::New(key, false);
  asio::io_context io;
  auto scripted = std::make_shared<transport::openvpn::testing::ScriptedControlIO>(io.get_executor());
  auto ch = std::make_shared<ControlChannel>(io.get_executor(), scripted, ours);
  const SessionID remote = {1, 2, 3, 4, 5, 6, 7, 8};
  // The server's hard reset first, then each record of the input: 1 byte
  // of length, then a header byte and a plain body wrapped as the server.
  ControlPacket reset;
  reset.opcode = P_CONTROL_HARD_RESET_SERVER_V2;
  reset.localSession = remote;
  uint32_t pid = 1;
  scripted->Push(*Encode(reset, server.get(), pid++, 100));
  size_t at = 0;
  while (at < size) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    const uint8_t* p = data + at + 1;
    at += 1 + n;
    if (n == 0) continue;
    std::vector<uint8_t> header(9);
    header[0] = p[0];
    std::copy(remote.begin(), remote.end(), header.begin() + 1);
    auto w = server->Wrap(header, pid++, 100, std::span(p + 1, n - 1));
    if (w) scripted->Push(*w);
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<uint32_t> delivered;
  auto reader = [](std::shared_ptr<ControlChannel> c, Context::Ptr x, std::vector<uint32_t>* out) -> asio::awaitable<void> {
    for (;;) {
      Result<ControlPacket> r = co_await c->read(x, false);
      if (!r) co_return;
      out->push_back(r->messageID);
    }
  };
  asio::co_spawn(io, reader(ch, ctx, &delivered), asio::detached);
  io.poll();
  cancel();
  io.poll();
  for (size_t i = 0; i < delivered.size(); i++) {
    if (delivered[i] != i) abort();  // ids 0, 1, 2, ... and nothing twice
  }
  return 0;
}
