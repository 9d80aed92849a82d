// The packet-over-stream reader on what a peer sends, cut into reads at
// the points the first byte picks; each datagram then goes through the
// SOCKS5 UDP decoding of the UDP-associate wrapper. Also the request
// decoder on the same bytes.
#include "core/common/net/deadline/pipe.h"
#include "core/transport/mieru/packet.h"
#include "core/transport/mieru/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)DecodeRequest({data + 1, size - 1});
  const size_t step = size_t(data[0]) + 1;
  std::vector<uint8_t> bytes(data + 1, data + size);
  asio::io_context io;
  auto [peer, mine] = net::deadline::Pipe(io.get_executor());
  auto pc = NewUDPAssociateWrapper(NewPacketOverStreamTunnel(mine));
  asio::co_spawn(io, [](net::PacketConnPtr pc) -> asio::awaitable<void> {
    std::vector<uint8_t> b(2048);
    for (int i = 0; i < 1000; i++) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
    }
    // The writer then stops too.
    pc->Close();
  }(pc), asio::detached);
  asio::co_spawn(io, [](std::shared_ptr<net::deadline::PipeConn> p, std::vector<uint8_t> w,
                        size_t step) -> asio::awaitable<void> {
    for (size_t off = 0; off < w.size(); off += step) {
      auto r = co_await p->Write(std::span<const uint8_t>(w.data() + off, std::min(step, w.size() - off)));
      if (r.ec) break;
    }
    p->Close();
  }(peer, std::move(bytes), step), asio::detached);
  io.run_for(std::chrono::seconds(2));
  pc->Close();
  peer->Close();
  io.poll();
  return 0;
}
