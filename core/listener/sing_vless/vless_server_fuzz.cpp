// The VLESS server's request reader on arbitrary bytes, whole and in small
// reads: a refusal never writes back and nothing crashes.
#include "core/listener/sing_vless/vless.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <cstdlib>

namespace lv = veltrane::listener::sing_vless;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

using veltrane::listener::testutil::NullTunnel;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

lv::ServicePtr Service() {
  static lv::ServicePtr s = [] {
    veltrane::listener::config::VlessServer c;
    c.Users = std::vector<veltrane::listener::config::VlessUser>{{"u", kUser, ""}, {"v", "vision-user", "xtls-rprx-vision"}};
    c.AllowInsecure = true;
    return *lv::NewService(c, std::make_shared<NullTunnel>());
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Half the inputs start with a known user, so the reader gets past it.
  std::string in(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 0) {
    auto u = veltrane::utils::UUIDMap(size % 4 == 0 ? kUser : "vision-user");
    in = std::string(1, '\0') + std::string(u.bytes.begin(), u.bytes.end()) + in;
  }
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {1, 16, 2, 3, 1, 5};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  veltrane::Error err = RunCo(io, lv::NewConnection(Service(), conn));
  if (err && !conn->Written().empty()) std::abort();
  if (conn->Consumed() > in.size()) std::abort();
  return 0;
}
