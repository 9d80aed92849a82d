// The http_simple response-head reader on any bytes, in reads of varied size.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/ssr/obfs/obfs.h"

using namespace veltrane;
using namespace veltrane::transport::ssr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto base = std::make_shared<obfs::Base>();
  base->Host = "h";
  auto o = obfs::PickObfs("http_simple", base);
  asio::io_context io;
  testing::ScriptedConn::Options opt;
  opt.chunks = {size_t(data[0]) + 1, 3, 1000};
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto c = o->obfs->StreamConn(testing::ScriptedConn::Make(io.get_executor(), input, opt));
  testing::RunCo(io, [](net::ConnPtr c) -> asio::awaitable<void> {
    uint8_t buf[7];
    for (int i = 0; i < 10000; i++) {
      auto r = co_await c->Read(buf);
      if (r.ec) break;
    }
  }(c));
  return 0;
}
