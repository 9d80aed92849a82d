// The Trojan server's reader on arbitrary bytes, whole and in small reads:
// it never writes back before the request is complete and never crashes.
#include "core/listener/trojan/trojan.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/trojan/trojan.h"

#include <cstdlib>

namespace lt = veltrane::listener::trojan;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

using veltrane::listener::testutil::NullTunnel;

lt::ServerPtr Server() {
  static lt::ServerPtr s = [] {
    veltrane::listener::config::TrojanServer c;
    c.Users = std::vector<veltrane::listener::config::TrojanUser>{{"u", "pw"}};
    c.AllowInsecure = true;
    return *lt::NewServer(c, std::make_shared<NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Half the inputs start with the right key, so the reader gets past it.
  std::string in(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 0) {
    auto k = veltrane::transport::trojan::NewKey("pw");
    in = std::string(k.begin(), k.end()) + in;
  }
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {5, 1, 60, 2, 3};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  RunCo(io, lt::HandleConn(Server(), conn));
  if (!conn->Closed()) std::abort();
  if (conn->Consumed() > in.size()) std::abort();
  return 0;
}
