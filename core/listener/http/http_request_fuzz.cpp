// The HTTP request reader fed arbitrary client bytes in arbitrary chunks:
// it must end, consume no more than it was given, agree with the parser of
// whole heads, and its message body copy must stay within the input.
#include "core/common/net/bufconn.h"
#include "core/listener/http/message.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace http = veltrane::listener::http;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> Run(std::shared_ptr<ScriptedConn> c, std::string input) {
  auto b = veltrane::net::NewBufferedConn(c);
  auto r = co_await http::ReadRequest(*b);
  Check(c->Consumed() <= input.size());
  if (!r) co_return;
  // A head the reader took whole is one the head parser takes too, with the
  // same target.
  const size_t used = c->Consumed() - b->Buffered();
  auto whole = http::ParseRequestHead(std::string_view(input).substr(0, used));
  Check(whole.ok());
  Check(whole->Method == r->Method && whole->Host == r->Host && whole->Url.Path == r->Url.Path);
  // Writing it out again gives a head that reads back.
  auto again = http::ParseRequestHead(http::WriteRequestHead(*r));
  Check(again.ok() || r->Method == "CONNECT" || r->Host.empty());
  auto sink = ScriptedConn::Make(c->GetExecutor(), "");
  co_await http::CopyBody(*b, *sink, r->Body);
  Check(sink->Written().size() <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  if (size == 0 || size > (1 << 16)) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  ScriptedConn::Options opt;
  if (data[0] & 1) opt.chunks.assign(in.size(), 1);
  auto c = ScriptedConn::Make(io.get_executor(), in, opt);
  asio::co_spawn(io, Run(c, in), asio::detached);
  io.restart();
  io.run();
  return 0;
}
