// The realm API on arbitrary request bytes through the HTTP/1.1 server on
// a memory connection: nothing crashes and the connection always ends.
#include "core/common/httpserver/httpserver.h"
#include "core/listener/hysteria2_realm/realm.h"
#include "core/testing/memory_conn.h"

#include <cstdlib>

namespace lr = veltrane::listener::hysteria2_realm;
using veltrane::testing::ScriptedConn;

namespace {

lr::ServerPtr Server() {
  static lr::ServerPtr s = [] {
    veltrane::listener::config::Hysteria2RealmServer c;
    c.Token = "tk";
    c.MaxRealms = 8;
    c.MaxRealmsPerIP = 4;
    c.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    return *lr::Server::New(c);
  }();
  return s;
}

// Runs what is ready, without waiting for timers (a connect's 10 s).
void Poll(asio::io_context& io) {
  for (int i = 0; i < 64; i++) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A register first, so the session routes have a realm to find.
  std::string in =
      "POST /v1/r HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tk\r\nContent-Length: 33\r\n\r\n"
      "{\"addresses\":[\"127.0.0.1:1\"]}    ";
  in.append(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {7, 1, 90, 3};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  auto server = Server();
  asio::co_spawn(io,
                 veltrane::httpserver::ServeConn(conn, [server](veltrane::httpserver::ResponseWriter& w,
                                                                veltrane::httpserver::Request& r) {
                   return server->ServeHTTP(w, r);
                 }),
                 [](std::exception_ptr e) {
                   if (e) std::abort();
                 });
  Poll(io);
  // Waiting connects and event streams end with the sessions.
  server->Close();
  conn->Close();
  Poll(io);
  return 0;
}
