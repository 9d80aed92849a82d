// The WebSocket readers on arbitrary bytes: the frame header and response
// head parsers stay within their input, and a frame stream read through the
// connection yields no more payload than it holds.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/websocket.h"

#include <cstdlib>

namespace vmess = veltrane::transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto h = vmess::ParseFrameHeader(in); h && h->size > in.size()) std::abort();
  if (auto h = vmess::ParseResponseHead(in); h && h->size > in.size()) std::abort();
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {1, 3, 7, 20};
  auto raw = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  auto ws = std::make_shared<vmess::WebsocketConn>(raw, size % 2 == 0);
  std::vector<uint8_t> b(300);
  size_t total = 0;
  for (int i = 0; i < 256; i++) {
    auto r = veltrane::testing::RunCo(io, ws->Read(b));
    if (r.ec) break;
    total += r.n;
    if (total > size) std::abort();
  }
  return 0;
}
