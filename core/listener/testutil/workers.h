// What the listeners' socket tests share: two worker threads to run a
// listener on (joined at the end), and a UDP echo for the datagram paths.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/base/listen.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::listener::testutil {

class TestWorkers {
 public:
  TestWorkers() : workers_(2) { workers_.Start(); }
  ~TestWorkers() {
    workers_.Stop();
    workers_.Join();
  }
  Executors Exs() { return Executors(std::vector<asio::any_io_executor>{workers_.At(0), workers_.At(1)}); }

 private:
  runtime::Workers workers_;
};

// Sends every datagram back to where it came from until u is closed.
inline asio::awaitable<void> UdpEcho(std::shared_ptr<net::UdpConn> u) {
  for (;;) {
    auto d = co_await u->WaitReadFrom();
    if (d.ec) co_return;
    co_await u->WriteTo(d.payload.Bytes(), d.from);
  }
}

}  // namespace veltrane::listener::testutil
