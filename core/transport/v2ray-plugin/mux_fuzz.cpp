// The Mux.Cool reader and the WebSocket frame reader on arbitrary bytes in
// arbitrary read sizes: each ends with an error, never past its buffers.
#include "core/testing/memory_conn.h"
#include "core/transport/v2ray-plugin/v2ray.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace vp = veltrane::transport::v2rayplugin;
using veltrane::testing::ScriptedConn;

namespace {

asio::awaitable<void> Drain(veltrane::net::ConnPtr c, size_t bufSize) {
  std::vector<uint8_t> b(bufSize);
  for (int i = 0; i < 5000; i++) {
    auto r = co_await c->Read(b);
    if (r.n > b.size()) std::abort();
    if (r.ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  std::string in(reinterpret_cast<const char*>(data), size);
  ScriptedConn::Options opt;
  for (size_t i = 0; i < size && i < 6; ++i) opt.chunks.push_back(data[i] % 20);
  size_t buf = size ? 1 + data[size - 1] % 64 : 8;
  asio::co_spawn(io, Drain(std::make_shared<vp::Mux>(ScriptedConn::Make(io.get_executor(), in, opt)), buf),
                 asio::detached);
  asio::co_spawn(io,
                 Drain(std::make_shared<vp::WebsocketConn>(ScriptedConn::Make(io.get_executor(), in, opt),
                                                           std::vector<uint8_t>{}),
                       buf),
                 asio::detached);
  io.restart();
  io.run();
  return 0;
}
