// A VLESS listener's HTTP transports on arbitrary bytes, whole and in
// small reads: XHTTP beside a WebSocket path and a gRPC path (the upgrade
// check before the HTTP server, HTTP/1.1 and HTTP/2 requests, gun
// messages). Nothing crashes; what still waits (an XHTTP session for its
// other half) is dropped with the io context.
#include "core/listener/sing_vless/vless.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>

namespace lv = veltrane::listener::sing_vless;
using veltrane::testing::ScriptedConn;

namespace {

lv::ServicePtr Service() {
  static lv::ServicePtr s = [] {
    veltrane::listener::config::VlessServer c;
    c.Users = std::vector<veltrane::listener::config::VlessUser>{{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", ""}};
    c.AllowInsecure = true;
    c.WsPath = "/ws";
    c.GrpcServiceName = "g";
    c.XHTTPConfig.Path = "/x";
    return *lv::NewService(c, std::make_shared<veltrane::listener::testutil::NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  ScriptedConn::Options opt;
  if (size % 2) opt.chunks = {3, 1, 24, 2, 9};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  asio::co_spawn(io, lv::ServeHTTPTransports(Service(), conn), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  for (int i = 0; i < 64; i++) {
    io.restart();
    if (io.poll() == 0) break;
  }
  return 0;
}
