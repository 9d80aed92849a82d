// The four simple-obfs readers on arbitrary bytes in arbitrary read sizes:
// each ends with an error or hands out bytes within the caller's buffer.
#include "core/testing/memory_conn.h"
#include "core/transport/simple-obfs/obfs.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace so = veltrane::transport::simpleobfs;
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
  for (size_t i = 0; i < size && i < 6; ++i) opt.chunks.push_back(data[i] % 50);
  size_t buf = size ? 1 + data[size - 1] % 100 : 10;
  auto make = [&] { return ScriptedConn::Make(io.get_executor(), in, opt); };
  for (auto c : {so::NewHTTPObfs(make(), "h", "80"), so::NewHTTPObfsServer(make()), so::NewTLSObfs(make(), "h"),
                 so::NewTLSObfsServer(make())})
    asio::co_spawn(io, Drain(c, buf), asio::detached);
  io.restart();
  io.run();
  return 0;
}
