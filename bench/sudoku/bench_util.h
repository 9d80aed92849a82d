// What the sudoku benchmarks share: one-way transfers between two
// connections on the calling coroutine's executor.
#pragma once

#include "core/common/net/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <vector>

namespace veltrane::sudoku::bench {

// Writes total bytes to w in 64 KiB writes while reading them from r;
// false when the read side fails first.
inline asio::awaitable<bool> Pump(net::ConnPtr w, net::ConnPtr r, size_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](net::ConnPtr w, size_t total) -> asio::awaitable<void> {
    std::vector<uint8_t> b(std::min<size_t>(65536, total), 0x5a);
    for (size_t sent = 0; sent < total; sent += b.size()) {
      if (auto awaited = co_await w->Write(b); awaited.ec) co_return;
    }
  };
  asio::co_spawn(ex, writer(w, total), asio::detached);
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < total) {
    auto res = co_await r->Read(b);
    if (res.ec) co_return false;
    got += res.n;
  }
  co_return true;
}

}  // namespace veltrane::sudoku::bench
