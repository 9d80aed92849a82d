// The mirror on any client byte stream: the first-record capture, the
// record reader and the fallbacks pass every byte to the server side once
// and in order when no hook takes a record; and the padding trailer reader
// never keeps more than it was given.
#include "core/common/net/deadline/pipe.h"
#include "core/transport/tlsmirror/hidden.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

using namespace veltrane;
using namespace veltrane::transport::tlsmirror;

namespace {

asio::awaitable<void> Feed(net::ConnPtr c, std::vector<uint8_t> data) {
  co_await c->Write(data);
  c->Close();
}

asio::awaitable<void> Drain(net::ConnPtr c, std::vector<uint8_t>* got) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await c->Read(b);
    got->insert(got->end(), b.begin(), b.begin() + long(r.n));
    if (r.ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  std::vector<uint8_t> in(data, data + size);
  Bytes plain = in;
  if (StripPadding(plain) && plain.size() + 4 > in.size()) std::abort();
  (void)peekFirstHandshakeRecord(in);

  asio::io_context io;
  auto [feed, clientSide] = net::deadline::Pipe(io.get_executor());
  auto [serverSide, drain] = net::deadline::Pipe(io.get_executor());
  Config cfg;
  cfg.ExplicitNonceCipherSuites = {0xC02F};
  auto m = MirrorConn::New(Context::Background(), clientSide, serverSide, cfg);
  m->Start();
  std::vector<uint8_t> got;
  asio::co_spawn(io, Feed(feed, in), asio::detached);
  asio::co_spawn(io, Drain(drain, &got), asio::detached);
  io.run_for(std::chrono::seconds(10));
  m->Close();
  io.run_for(std::chrono::seconds(1));
  if (got != in) std::abort();
  return 0;
}
