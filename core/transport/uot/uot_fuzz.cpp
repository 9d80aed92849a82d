// The UDP-over-TCP readers on arbitrary bytes, both versions: every packet
// read lies within the input, and the parsers never claim more than they
// were given.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/uot/uot.h"

#include <cstdlib>

namespace uot = veltrane::transport::uot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int version = data[0] & 1 ? 2 : 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (auto r = uot::ParseRequest(in); r && r->size > in.size()) std::abort();
  for (bool withAddr : {false, true})
    if (auto p = uot::ParsePacket(in, withAddr); p && p->size && (p->size > in.size() || p->offset + p->length != p->size))
      std::abort();

  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {3, 1, 7};
  auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  auto pc = uot::NewServerConn(conn, version);
  std::vector<uint8_t> b(512);
  size_t total = 0;
  for (int i = 0; i < 64; i++) {
    auto r = veltrane::testing::RunCo(io, pc->ReadFrom(b));
    if (r.ec) break;
    total += r.n;
    if (total > in.size() || !r.from.IsValid()) std::abort();
  }
  return 0;
}
