// The listener's session dispatch on arbitrary bytes after the handshake:
// the first session message (a stream target, datagrams, or a multiplexed
// session of many streams), in small reads. Nothing crashes and the
// connection always ends closed.
#include "core/listener/sudoku/sudoku.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <cstdlib>

namespace ls = veltrane::listener::sudoku;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

ls::ServerPtr Server() {
  static ls::ServerPtr s = [] {
    veltrane::listener::config::SudokuServer c;
    c.Key = "fuzz key";
    return *ls::NewServer(c, std::make_shared<veltrane::listener::testutil::NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {3, 1, 9, 40};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  RunCo(io, ls::ServeSession(Server(), conn, conn, {}));
  io.run_for(std::chrono::seconds(2));
  if (!conn->Closed()) std::abort();
  return 0;
}
