// The mekya server handler behind our HTTP/1.1 server on arbitrary request
// bytes: the session header, the body cap, the bundles handed to the mKCP
// listener and the responses. Every request ends (responses close at once).
#include "core/common/httpserver/httpserver.h"
#include "core/testing/memory_conn.h"
#include "core/transport/zorev/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace zv = veltrane::transport::zorev;
namespace net = veltrane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // HTTP/2 has a fuzz target of its own; this one reads HTTP/1.1.
  if (input.starts_with("PRI")) return 0;
  asio::io_context io;
  auto outer = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!outer) return 0;
  zv::Config cfg;
  cfg.PacketWritingBuffer = 4;
  auto l = zv::Listener::Listen(veltrane::Context::Background(), io.get_executor(), *outer, cfg);
  if (!l) std::abort();
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {7, 1, 300, 13};
  auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::move(input), opt);
  bool done = false;
  asio::co_spawn(io, veltrane::httpserver::ServeConn(conn, (*l)->Handler()), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  for (int i = 0; i < 64 && !done; i++) {
    io.restart();
    if (io.poll() == 0) break;
  }
  if (!done) std::abort();
  (*l)->Close();
  io.restart();
  io.poll();
  return 0;
}
