// The VMess server's request reader and, behind a valid request, its
// datagram and Mux.Cool (XUDP) readers on arbitrary bytes: a refusal never
// writes back and nothing crashes.
#include "core/listener/sing_vmess/vmess.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstdlib>
#include <cstring>

namespace lv = veltrane::listener::sing_vmess;
namespace vp = veltrane::transport::vmess::protocol;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

using veltrane::listener::testutil::NullTunnel;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int64_t kNow = 1'800'000'000;

lv::ServicePtr Service() {
  static lv::ServicePtr s = [] {
    veltrane::listener::config::VmessServer c;
    c.Users = std::vector<veltrane::listener::config::VmessUser>{{"u", kUser, 1}};
    return *lv::NewService(c, std::make_shared<NullTunnel>(), {},
                           [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  }();
  return s;
}

// A request with plain chunks (security none), so the bytes behind it reach
// the datagram readers; each gets its own auth id.
std::string Request(uint8_t command) {
  static uint32_t counter = 0;
  vp::RequestHeader h;
  h.security = vp::Security::kNone;
  h.option = vp::kOptionChunkStream;
  h.command = command;
  if (command != vp::kCommandMux) h.addr = veltrane::transport::socks5::ParseAddr("127.0.0.1:53");
  vp::SealRandoms r;
  ++counter;
  std::memcpy(r.authRandom.data(), &counter, 4);
  auto b = vp::SealAEAD(vp::CmdKey(veltrane::utils::UUIDMap(kUser)), *vp::EncodeRequest(h), kNow, r);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Three in four inputs follow a valid request: UDP, Mux, TCP.
  const int kind = size % 4;
  if (kind != 0) in = Request(kind == 1 ? vp::kCommandUDP : kind == 2 ? vp::kCommandMux : vp::kCommandTCP) + in;
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {5, 1, 60, 2, 3};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  veltrane::Error err = RunCo(io, Service()->NewConnection(conn));
  if (err && kind == 0 && !conn->Written().empty()) std::abort();
  if (conn->Consumed() > in.size()) std::abort();
  return 0;
}
