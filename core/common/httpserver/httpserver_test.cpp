#include "core/common/httpserver/httpserver.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace veltrane::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;
using testing::ScriptedConn;

asio::awaitable<void> Answer(ResponseWriter& w, Request& r, std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(use_nothrow);
  }
  const std::string body = "seen " + r.path;
  co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// A client that half-closes right after its request (the read side then
// meets the end of input) still gets its answer, whether the handler
// answers at once or after the peer's end was seen.
TEST(HTTPServer, HalfClosedClientGetsItsAnswer) {
  const struct {
    const char* name;
    std::string request;
    std::chrono::milliseconds delay;
  } cases[] = {
      {"no body, at once", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0ms},
      {"no body, later", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 50ms},
      {"with body, at once", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0ms},
      {"with body, later", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = ScriptedConn::Make(io.get_executor(), c.request);
    const auto delay = c.delay;
    Handler h = [delay](ResponseWriter& w, Request& r) { return Answer(w, r, delay); };
    RunCo(io, ServeConn(conn, h), 5s);
    io.restart();
    io.poll();
    EXPECT_NE(conn->Written().find("seen /a"), std::string::npos) << conn->Written();
    EXPECT_TRUE(conn->Closed());
  }
}

}  // namespace
}  // namespace veltrane::httpserver
