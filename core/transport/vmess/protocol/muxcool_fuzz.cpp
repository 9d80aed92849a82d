// The Mux.Cool server on arbitrary bytes in small reads: every sub-session
// it opens is read to its end, so data and End frames of any order are
// served; frames lie within the input.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/protocol/muxcool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace vp = veltrane::transport::vmess::protocol;
namespace net = veltrane::net;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

asio::awaitable<void> drain(net::ConnPtr c) {
  std::array<uint8_t, 512> b{};
  for (int i = 0; i < 64; i++) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
  }
  c->Close();
}

asio::awaitable<void> drainPackets(net::PacketConnPtr p) {
  std::array<uint8_t, 512> b{};
  for (int i = 0; i < 64; i++) {
    auto r = co_await p->ReadFrom(b);
    if (r.ec) break;
    if (!r.from.IsValid()) std::abort();
  }
  p->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t at = 0;
  while (at < in.size()) {
    auto f = vp::ParseMuxFrame(in.subspan(at));
    if (!f || f->size == 0) break;
    if ((f->option & vp::kMuxOptionData) && f->offset + f->length > f->size) std::abort();
    at += f->size;
  }
  if (at > in.size()) std::abort();

  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {2, 3, 1, 40, 9};
  auto conn = ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  vp::MuxCoolReceiver r;
  r.stream = [&io](net::ConnPtr s, veltrane::transport::socks5::Addr) {
    asio::co_spawn(io, drain(std::move(s)), asio::detached);
  };
  r.packets = [&io](net::PacketConnPtr p, veltrane::transport::socks5::Addr) {
    asio::co_spawn(io, drainPackets(std::move(p)), asio::detached);
  };
  (void)RunCo(io, vp::ServeMuxCool(conn, r));
  io.poll();
  return 0;
}
