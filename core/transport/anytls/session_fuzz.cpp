// The session's receive loop in either role (the first byte picks it) on
// the frames that follow, sent by a peer over an in-memory pipe that then
// closes; whatever the session answers is read and dropped.
#include "core/common/net/deadline/pipe.h"
#include "core/transport/anytls/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::transport::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  std::vector<uint8_t> frames(data + 1, data + size);
  asio::io_context io;
  auto [peer, mine] = net::deadline::Pipe(io.get_executor());
  auto pad = NewDefaultPaddingHolder();
  session::SessionPtr s;
  if (server) {
    s = session::Session::NewServer(mine, pad, [](session::StreamPtr st) -> asio::awaitable<void> {
      std::vector<uint8_t> b(512);
      for (;;) {
        if (auto awaited = co_await st->Read(b); awaited.ec) break;
      }
      st->Close();
    });
  } else {
    s = session::Session::NewClient(mine, pad, "fuzz");
  }
  asio::co_spawn(io, [s, server]() -> asio::awaitable<void> {
    co_await s->Run();
    if (server) s->Close();
  }, asio::detached);
  asio::co_spawn(io, [p = peer]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(1 << 16);
    for (;;) {
      if (auto awaited = co_await p->Read(b); awaited.ec) break;
    }
  }, asio::detached);
  asio::co_spawn(io, [p = peer, frames = std::move(frames)]() -> asio::awaitable<void> {
    co_await p->Write(frames);
    p->Close();
  }, asio::detached);
  io.run_for(std::chrono::seconds(2));
  s->Close();
  peer->Close();
  io.poll();
  return 0;
}
