// The Restls read paths on bytes from the peer: the connection's records in
// either role (input ops may seal a record with the right key and sequence,
// so the paths behind the tag run too), the server on a client's bytes (a
// ClientHello gets a valid tag) with a scripted real site, and the
// client's scan for the ServerHello.
#include "core/testing/memory_conn.h"
#include "core/transport/restls/restls.h"
#include "core/transport/restls/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::transport::restls;

namespace {

asio::awaitable<void> Drain(net::ConnPtr c) {
  std::vector<uint8_t> b(1000);
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
  }
}

asio::awaitable<Result<net::ConnPtr>> Ready(net::ConnPtr c) { co_return c; }

asio::awaitable<void> Serve(std::shared_ptr<const ServerConfig> cfg, net::ConnPtr client) {
  auto ctx = Context::Background();
  auto r = co_await Server(ctx, client, cfg);
  if (r) co_await Drain(*r);
}

std::string S(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  Keys keys;
  keys.c2s.fill(1);
  keys.s2c.fill(2);
  std::vector<uint8_t> rest(data + 1, data + size);
  const bool client = data[0] & 1;
  if ((data[0] >> 1) % 3 == 2) {
    // The client's ServerHello scan, fed in pieces of the first byte's size.
    wire::ServerHelloScanner scan;
    const size_t piece = size_t(data[0] >> 3) + 1;
    for (size_t at = 0; at < rest.size(); at += piece)
      scan.Feed(std::span(rest).subspan(at, std::min(piece, rest.size() - at)));
    return 0;
  }
  if ((data[0] >> 1) % 3 == 0) {
    // ops: 0 n: the next n bytes raw; 1 n c a: a sealed record of the next
    // n bytes, command c, argument a; 2 n: the whole rest raw.
    std::vector<uint8_t> in;
    uint64_t seq = 0;
    const auto& k = client ? keys.s2c : keys.c2s;
    for (size_t at = 0; at < rest.size();) {
      const uint8_t op = rest[at++] % 3;
      if (op == 2) {
        in.insert(in.end(), rest.begin() + long(at), rest.end());
        break;
      }
      if (at >= rest.size()) break;
      const size_t want = rest[at++];
      const size_t n = std::min(want, rest.size() - at);
      if (op == 0) {
        in.insert(in.end(), rest.begin() + long(at), rest.begin() + long(at + n));
      } else if (at + n + 2 <= rest.size()) {
        wire::Seal(k, seq++, rest[at + n], rest[at + n + 1], std::span(rest).subspan(at, n), rest[at] % 8, in);
        at += 2;
      }
      at += n;
    }
    Restls::Role role;
    role.client = client;
    role.keys = keys;
    role.script = Script{{40, 10, true, 1}, {100, 0, false, 3}};
    role.minRecordLen = 64;
    auto raw = testing::ScriptedConn::Make(io.get_executor(), S(in), {.chunks = {7, 1, 300}});
    asio::co_spawn(io, Drain(std::make_shared<Restls>(raw, role)), asio::detached);
  } else {
    const size_t split = std::min(rest.size(), size_t(rest[0]) * 8);
    std::vector<uint8_t> hello(rest.begin() + 1, rest.begin() + long(std::max<size_t>(split, 1)));
    std::vector<uint8_t> site(rest.begin() + long(std::max<size_t>(split, 1)), rest.end());
    const auto key = wire::PasswordKey("pw");
    if (hello.size() >= 76 && hello[0] == 22) {
      const size_t len = std::min(hello.size(), wire::kRecordHeader + (size_t(hello[3]) << 8 | hello[4]));
      std::span<uint8_t> h(hello.data() + wire::kRecordHeader, len - wire::kRecordHeader);
      if (h.size() >= 71) {
        h[0] = 1;
        h[38] = 32;
        (void)wire::SealHello(key, h);
      }
    }
    auto t = testing::ScriptedConn::Make(io.get_executor(), S(site));
    auto cfg = std::make_shared<ServerConfig>();
    cfg->ServerName = "site.test:443";
    cfg->Password = "pw";
    cfg->Script = client ? "" : "30~5,40";
    cfg->MinRecordLen = 50;
    cfg->Dial = [t](Context::Ptr, std::string) { return Ready(t); };
    asio::co_spawn(io, Serve(cfg, testing::ScriptedConn::Make(io.get_executor(), S(hello))), asio::detached);
  }
  io.run_for(std::chrono::milliseconds(500));
  return 0;
}
