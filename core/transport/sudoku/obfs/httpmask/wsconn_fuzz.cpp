// The WebSocket frame reader of both sides over arbitrary bytes.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"

using namespace veltrane;
namespace hm = veltrane::sudoku::httpmask;

namespace {

asio::awaitable<size_t> Drain(std::shared_ptr<hm::WSStreamConn> c) {
  std::vector<uint8_t> b(4096);
  size_t total = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    total += r.n;
    if (r.ec) co_return total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool client : {false, true}) {
    auto ws = std::make_shared<hm::WSStreamConn>(testing::ScriptedConn::Make(io.get_executor(), text), client);
    (void)testing::RunCo(io, Drain(ws));
  }
  return 0;
}
