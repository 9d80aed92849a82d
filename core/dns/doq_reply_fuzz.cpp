// The DoQ reply reader on arbitrary stream bytes: any input ends in a reply
// or an error, never outside the buffer.
#include "core/dns/doq.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  testing::ScriptedConn::Options opt;
  // Small reads first so the length and the body arrive in pieces.
  if (size > 0) opt.chunks = {1, static_cast<size_t>(data[0] % 7 + 1), 3};
  auto conn = testing::ScriptedConn::Make(io.get_executor(), std::string(reinterpret_cast<const char*>(data), size), opt);
  std::vector<uint8_t> buf(65537);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await dns::readDoQReply(*conn, buf, "fuzz:853");
        if (r && r->Question.size() > 65535) std::abort();
        done = true;
      },
      asio::detached);
  io.run();
  if (!done) std::abort();
  return 0;
}
