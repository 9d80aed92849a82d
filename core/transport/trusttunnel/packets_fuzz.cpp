// Both datagram readers on any stream (the first byte picks the direction
// and the buffer size): every packet read is rebuilt by the matching writer
// and read back the same.
#include "core/testing/memory_conn.h"
#include "core/transport/trusttunnel/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

using namespace veltrane;
using namespace veltrane::transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fromClient = data[0] & 1;
  const size_t bufSize = size_t(data[0] >> 1) * 64;
  asio::io_context io;
  auto in = testing::ScriptedConn::Make(io.get_executor(), std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(bufSize);
    for (int i = 0; i < 64; i++) {
      Result<PacketRead> p = PacketRead{};
      if (fromClient) {
        p = co_await readPacketFromClient(*in, b);
      } else {
        p = co_await readPacketFromServer(*in, b);
      }
      if (!p) co_return;
      if (p->n > b.size() || !p->address.IP().IsValid()) std::abort();
      auto payload = std::span<const uint8_t>(b).first(p->n);
      auto wire = fromClient ? BuildClientPacket(payload, p->address) : BuildServerPacket(payload, p->address);
      if (!wire) std::abort();
      auto again = testing::ScriptedConn::Make(io.get_executor(), std::string(wire->begin(), wire->end()));
      std::vector<uint8_t> c(p->n);
      Result<PacketRead> q = PacketRead{};
      if (fromClient) {
        q = co_await readPacketFromClient(*again, c);
      } else {
        q = co_await readPacketFromServer(*again, c);
      }
      if (!q || q->n != p->n || !(q->address == p->address) || !std::equal(c.begin(), c.end(), payload.begin()))
        std::abort();
    }
  }, asio::detached);
  io.run();
  return 0;
}
