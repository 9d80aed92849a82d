// The TrustTunnel request path behind our HTTP/2 server on a memory
// connection: the bytes after the client preface and an empty SETTINGS
// frame are the client's frames (CONNECT heads with any authority and
// credentials, bodies, "_udp2" datagrams). Tunnels are echoed in memory.
// Every connection ends once its input is used up and it is closed.
#include "core/testing/memory_conn.h"
#include "core/transport/trusttunnel/test_service.h"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>

namespace tt = veltrane::transport::trusttunnel;

namespace {

void Poll(asio::io_context& io) {
  for (int i = 0; i < 256; i++) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  asio::io_context io;
  tt::ServiceOptions o;
  o.Handler = std::make_shared<tt::testutil::EchoHandler>();
  o.Users = {{"user", "pass"}};
  auto service = tt::Service::New(std::move(o));
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {24, 9, 5, 300, 13};
  auto conn = veltrane::testing::ScriptedConn::Make(
      io.get_executor(), kPreface + std::string(reinterpret_cast<const char*>(data), size), opt);
  bool done = false;
  asio::co_spawn(io, service->ServeConn(conn), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  Poll(io);
  conn->Close();
  Poll(io);
  if (!done) std::abort();
  return 0;
}
