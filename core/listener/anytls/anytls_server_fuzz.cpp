// The AnyTLS server's header reader and session on arbitrary bytes, whole
// and in small reads: an unknown digest gets nothing back, nothing
// crashes, and the connection always ends closed.
#include "core/listener/anytls/anytls.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/anytls/client.h"

#include <cstdlib>

namespace la = veltrane::listener::anytls;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

la::ServerPtr Server() {
  static la::ServerPtr s = [] {
    veltrane::listener::config::AnyTLSServer c;
    c.Users = {{"u", "pw"}};
    c.AllowInsecure = true;
    return *la::NewServer(c, std::make_shared<veltrane::listener::testutil::NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Half the inputs start with the right digest, so the reader gets past it.
  std::string in(reinterpret_cast<const char*>(data), size);
  const bool known = size % 2 == 0;
  if (known) {
    auto d = veltrane::transport::anytls::PasswordSha256("pw");
    in = std::string(d.begin(), d.end()) + in;
  }
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {5, 1, 60, 2, 3};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  RunCo(io, la::HandleConn(Server(), conn));
  if (!conn->Closed()) std::abort();
  if (!known && !conn->Written().empty()) std::abort();
  return 0;
}
