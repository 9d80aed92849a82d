// The frame readers of both session kinds on arbitrary carrier bytes; an
// accepting server reads what its streams got.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/multiplex/client.h"

#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::sudoku::multiplex;

namespace {

asio::awaitable<void> Drain(std::shared_ptr<Session> s) {
  for (int i = 0; i < 8; ++i) {
    auto a = co_await s->AcceptStream();
    if (!a) co_return;
    std::vector<uint8_t> b(4096);
    auto r = co_await a->stream->Read(b);
    (void)r;
    (void)sudoku::DecodeAddress(a->payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  auto c = testing::ScriptedConn::Make(io.get_executor(), text);
  SessionOptions opt;
  opt.KeepaliveInterval = std::chrono::nanoseconds(0);
  if (data[0] & 1) {
    auto s = *Session::NewServer(c, opt);
    asio::co_spawn(io, Drain(s), asio::detached);
    io.run_for(std::chrono::seconds(2));
    s->Close();
  } else {
    auto s = *Session::NewClient(c, opt);
    io.run_for(std::chrono::seconds(2));
    s->Close();
  }
  io.run_for(std::chrono::milliseconds(5));
  return 0;
}
