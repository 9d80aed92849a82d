// The bundle readers on arbitrary bodies: the whole-body walk and the
// streaming reader fed in pieces of the sizes the first byte picks. Both
// must give the same packets and agree on a body cut inside a bundle.
#include "core/transport/zorev/zorev.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace zv = veltrane::transport::zorev;
namespace net = veltrane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 7) + 1;
  std::span<const uint8_t> body(data + 1, size - 1);
  std::vector<std::vector<uint8_t>> whole;
  auto err = zv::ForEachBundle(body, [&](std::span<const uint8_t> p) { whole.emplace_back(p.begin(), p.end()); });

  asio::io_context io;
  size_t at = 0;
  zv::BundleReader r([&](std::span<uint8_t> b) -> asio::awaitable<net::IoResult> {
    if (at == body.size()) co_return net::IoResult{0, veltrane::make_error_code(veltrane::NetErrc::eof)};
    const size_t n = std::min({b.size(), piece, body.size() - at});
    std::copy_n(body.data() + at, n, b.data());
    at += n;
    co_return net::IoResult{n, {}};
  });
  std::vector<std::vector<uint8_t>> streamed;
  bool failed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto p = co_await r.Next();
      if (!p) {
        failed = true;
        co_return;
      }
      if (!*p) co_return;
      streamed.push_back(std::move(**p));
    }
  }, asio::detached);
  io.run();
  if (streamed != whole || failed != bool(err)) std::abort();
  return 0;
}
