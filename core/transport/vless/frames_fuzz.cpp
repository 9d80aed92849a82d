// The VLESS readers on arbitrary bytes: the request parser stays inside
// its input, the response header and the datagram framing never hand out
// more than arrived, and a datagram never exceeds its 16-bit length.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/vless.h"

#include <cstdlib>

namespace vl = veltrane::transport::vless;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = vl::ParseRequest(in); r && r->size > in.size()) std::abort();
  (void)vl::DecodeAddons(in);

  asio::io_context io;
  const std::string input(in.begin(), in.end());
  ScriptedConn::Options opt;
  opt.chunks = {1, 2, 3, 40, 9};
  auto dst = *vl::DestinationAddr("example.org", {}, 53, true, false);
  // The stream: the response header, then whatever follows.
  {
    auto c = *vl::NewConn(ScriptedConn::Make(io.get_executor(), input, opt), vl::Client{}, dst);
    std::vector<uint8_t> b(512);
    size_t total = 0;
    for (int i = 0; i < 64; i++) {
      auto r = RunCo(io, c->Read(b));
      total += r.n;
      if (total > in.size()) std::abort();
      if (r.ec) break;
    }
  }
  // Datagrams, both read forms, over the stream after its response header.
  for (bool wait : {false, true}) {
    auto s = vl::NewPlainConn(ScriptedConn::Make(io.get_executor(), input, opt), vl::Client{}, dst);
    auto pc = vl::NewPacketConn(s, veltrane::net::Address::UDP({veltrane::netip::IPAddr::V4(192, 0, 2, 1), 53}));
    std::vector<uint8_t> b(700);
    size_t total = 0;
    for (int i = 0; i < 64; i++) {
      size_t n = 0;
      if (wait) {
        auto d = RunCo(io, pc->WaitReadFrom());
        if (d.ec) break;
        n = d.payload.Len();
      } else {
        auto r = RunCo(io, pc->ReadFrom(b));
        if (r.ec == veltrane::NetErrc::short_buffer) continue;
        if (r.ec) break;
        n = r.n;
      }
      total += n + 2;
      if (n > 65535 || total > in.size()) std::abort();
    }
  }
  return 0;
}
