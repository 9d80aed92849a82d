// The server's reading of a legacy disguise header.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/httpmask/httpmask.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto br = std::make_shared<net::BufReader>(testing::ScriptedConn::Make(io.get_executor(), text), 4096);
  auto r = testing::RunCo(io, sudoku::httpmask::ConsumeHeader(*br));
  (void)r.consumed.size();
  (void)sudoku::httpmask::StripPathRoot(text, "/api/session");
  (void)sudoku::httpmask::TrimPortForHost(text);
  return 0;
}
