// The readers on arbitrary bytes, each from the start of the input: a UDP
// control record, a packet stream's records, an extension opcode and its
// result, a Brutal frame. No crash and no read past what they need.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/shadowquic/protocol.h"

#include <cstdlib>

using namespace veltrane;
namespace sq = veltrane::transport::shadowquic;

namespace {

asio::awaitable<void> ReadAll(std::string in, asio::io_context& io) {
  auto c = testing::ScriptedConn::Make(io.get_executor(), in);
  if (auto r = co_await sq::ReadUDPControl(*c)) {
    if (r->addr.empty()) std::abort();
    std::vector<uint8_t> out;
    auto w = testing::ScriptedConn::Make(io.get_executor(), "");
    if (auto awaited = co_await sq::WriteUDPControl(*w, r->addr, r->id)) std::abort();
    if (w->Written().size() != c->Consumed()) std::abort();
  }
  c = testing::ScriptedConn::Make(io.get_executor(), in);
  for (int i = 0; i < 64; i++) {
    auto n = co_await sq::ReadUint16(*c);
    if (!n) break;
    std::vector<uint8_t> b(*n);
    if (auto awaited = co_await net::ReadFull(*c, b)) break;
  }
  c = testing::ScriptedConn::Make(io.get_executor(), in);
  (void)co_await sq::ReadExtensionOpcode(*c);
  (void)co_await sq::ReadExtensionResult(*c);
  c = testing::ScriptedConn::Make(io.get_executor(), in);
  if (auto f = co_await sq::ReadBrutalNegotiationFrame(*c)) {
    if (c->Consumed() < 12 || c->Consumed() > 68) std::abort();
  }
  (void)sq::ParseConnStats(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  testing::RunCo(io, ReadAll(std::string(reinterpret_cast<const char*>(data), size), io));
  return 0;
}
