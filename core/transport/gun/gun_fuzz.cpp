// The gun message reader on arbitrary bytes, fed in small chunks: it
// yields no more payload than the input holds and always ends.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/gun/gun.h"

#include <cstdlib>

namespace gun = veltrane::transport::gun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  uint64_t v = 0;
  if (gun::DecodeUvarint(in, &v) > 10) std::abort();
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {1, 4, 9, 2, 33};
  auto raw = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  gun::MessageReader r;
  std::vector<uint8_t> b(size % 2 == 0 ? 5 : 4096);
  size_t total = 0;
  for (size_t i = 0; i <= size + 1; i++) {
    auto got = veltrane::testing::RunCo(io, r.Read(*raw, b));
    total += got.n;
    if (total > size) std::abort();
    if (got.ec) return 0;
    if (got.n == 0) std::abort();
  }
  std::abort();  // more reads than bytes without an end
}
