// The HTTP obfuscation's response-head skipper on arbitrary bytes: the
// head size stays within the input and the cap, and a read through the
// connection hands out no more than follows the head.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/http.h"

#include <cstdlib>

namespace vmess = veltrane::transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto h = vmess::ResponseHeadSize(in);
  if (h && (*h > size || *h > vmess::kMaxResponseHead)) std::abort();
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {1, 5, 17, 300};
  auto raw = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  auto c = std::make_shared<vmess::HTTPConn>(raw, vmess::HTTPConfig{});
  std::vector<uint8_t> b(64);
  size_t total = 0;
  for (size_t i = 0; i <= size + 1; i++) {
    auto r = veltrane::testing::RunCo(io, c->Read(b));
    total += r.n;
    if (total > size) std::abort();
    if (r.ec) return 0;
  }
  std::abort();
}
