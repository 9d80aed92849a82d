// The XUDP and packet-addr decoders on arbitrary bytes: frames lie within
// the input, and the XUDP client reads never hand out more than arrived.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstdlib>

namespace vp = veltrane::transport::vmess::protocol;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto p = vp::ParsePacketAddr(in); p && p->offset > in.size()) std::abort();
  size_t at = 0;
  while (at < in.size()) {
    auto f = vp::ParseXUDPFrame(in.subspan(at));
    if (!f || f->size == 0) break;
    if (f->hasData && f->offset + f->length > f->size) std::abort();
    at += f->size;
  }
  if (at > in.size()) std::abort();

  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {2, 3, 1, 40, 9};
  auto dest = veltrane::net::Address::UDP({veltrane::netip::IPAddr::V4(192, 0, 2, 1), 53});
  auto pc = vp::NewXUDPConn(ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt), dest, {});
  std::vector<uint8_t> b(1500);
  size_t total = 0;
  for (int i = 0; i < 64; i++) {
    auto r = RunCo(io, pc->ReadFrom(b));
    if (r.ec) break;
    total += r.n;
    if (total > in.size() || !r.from.IsValid()) std::abort();
  }
  return 0;
}
