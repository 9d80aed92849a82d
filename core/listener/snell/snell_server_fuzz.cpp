// The Snell server's request and UDP readers on arbitrary decrypted bytes,
// whole and in small reads: nothing crashes, the connection always ends
// closed, and a request that is not version 1 gets nothing back.
#include "core/listener/snell/snell.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <cstdlib>

namespace ls = veltrane::listener::snell;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

ls::ServerPtr Server() {
  static ls::ServerPtr s = [] {
    veltrane::listener::config::SnellServer c;
    c.Psk = "psk";
    c.UDP = true;
    return *ls::NewServer(c, std::make_shared<veltrane::listener::testutil::NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {2, 1, 40, 3};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  auto s = std::make_shared<veltrane::transport::snell::Snell>(conn, true);
  RunCo(io, ls::ServeRequests(Server(), s, conn));
  if (!conn->Closed()) std::abort();
  if (size > 0 && data[0] != 1 && !conn->Written().empty()) std::abort();
  return 0;
}
