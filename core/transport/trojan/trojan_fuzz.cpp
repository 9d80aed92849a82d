// The Trojan readers on arbitrary bytes: the header parser and reader agree
// and stay within the input; packets read through every path lie within it.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/trojan/trojan.h"

#include <cstdlib>

namespace trojan = veltrane::transport::trojan;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const std::string s(in.begin(), in.end());
  auto h = trojan::ParseHeader(in);
  if (h && h->size > in.size()) std::abort();
  if (auto p = trojan::ParsePacket(in); p && p->size && (p->size > in.size() || p->offset + p->length != p->size))
    std::abort();

  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {3, 1, 7, 60};
  auto conn = ScriptedConn::Make(io.get_executor(), s, opt);
  auto rh = RunCo(io, trojan::ReadHeader(*conn));
  if (rh && (!h || h->size != rh->size || conn->Consumed() != rh->size)) std::abort();

  // Both sides: the server also takes named destinations.
  auto pc = trojan::NewPacketConn(ScriptedConn::Make(io.get_executor(), s, opt), size % 2 == 1);
  std::vector<uint8_t> b(700);
  size_t total = 0;
  for (int i = 0; i < 64; i++) {
    auto r = RunCo(io, i % 2 ? pc->ReadFrom(b) : [&]() -> asio::awaitable<veltrane::net::PacketResult> {
      auto d = co_await pc->WaitReadFrom();
      co_return veltrane::net::PacketResult{d.payload.Len(), d.from, d.ec};
    }());
    if (r.ec) break;
    total += r.n;
    if (total > in.size() || r.n > trojan::kMaxPacketPayload || !r.from.IsValid()) std::abort();
  }
  auto direct = ScriptedConn::Make(io.get_executor(), s, opt);
  std::vector<uint8_t> rb(trojan::kMaxPacketPayload);
  auto r = RunCo(io, trojan::ReadPacket(*direct, rb));
  if (!r.ec && r.n + r.remain > trojan::kMaxPacketPayload) std::abort();
  return 0;
}
