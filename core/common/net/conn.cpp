#include "core/common/net/conn.h"

#include <vector>

namespace veltrane::net {

asio::awaitable<std::error_code> Conn::ReadBuffer(buf::Buffer& b) {
  auto free = b.FreeBytes();
  if (free.empty()) co_return make_error_code(NetErrc::short_buffer);
  auto r = co_await Read(free);
  b.Extend(r.n);
  co_return r.ec;
}

asio::awaitable<std::error_code> Conn::WaitReadable() { co_return std::error_code{}; }

asio::awaitable<std::error_code> Conn::WriteBuffer(buf::Buffer b) {
  auto r = co_await Write(b.Bytes());
  co_return r.ec;
}

asio::awaitable<IoResult> Conn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) co_return co_await Write(parts[0]);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<uint8_t> all;
  all.reserve(total);
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  co_return co_await Write(all);
}

asio::awaitable<std::error_code> ReadFull(Conn& c, std::span<uint8_t> b) {
  // A handshake's small reads mostly find their bytes held already.
  size_t got = c.ReadHeld(b);
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    got += r.n;
    if (r.ec) {
      if (IsEOFCode(r.ec)) co_return make_error_code(got == 0 ? NetErrc::eof : NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  co_return std::error_code{};
}

}  // namespace veltrane::net
