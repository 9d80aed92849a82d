// Requests per second through the "snell" outbound (version 4) to the test
// server, each a small echo with a clean end both ways, with and without
// reuse. Without it every request dials and runs Argon2id on both sides of
// both directions; with it an idle stream carries the next request. Client
// and server share one thread, so the figure is the whole cost per request.
#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/snell/snell.h"
#include "core/constant/metadata.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "tests/snell/snell_server.h"

#include <benchmark/benchmark.h>

namespace {

using namespace veltrane;
using namespace veltrane::adapter::outbound;

ProxyAdapterPtr Build(uint16_t port, bool reuse) {
  yaml::Mapping m{{"name", "s"}, {"server", "127.0.0.1"}, {"port", int(port)}, {"psk", "bench psk"},
                  {"version", 4}, {"reuse", reuse}};
  auto ctor = registry::Table<ProxyKind>::Find("snell");
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  return *(*ctor)(d, m, BasicOption{});
}

asio::awaitable<bool> Request(ProxyAdapterPtr a, net::Address echo) {
  auto m = std::make_shared<constant::Metadata>();
  if (m->SetRemoteAddress(echo.String())) co_return false;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return false;
  std::vector<uint8_t> b(64, 1);
  auto w = co_await (*c)->Write(b);
  auto ec = co_await net::ReadFull(**c, b);
  if (auto pc = net::FindUpstream<transport::snell::PoolConn>(*c)) {
    co_await pc->CloseWriteAsync();
    co_await (*c)->Read(b);
    co_await pc->CloseAsync();
  }
  (*c)->Close();
  co_return !w.ec && !ec;
}

void BM_SnellRequests(benchmark::State& state) {
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  veltrane::testing::SnellTestServer srv(io, "bench psk", 4);
  auto a = Build(srv.Port(), state.range(0) != 0);
  for (auto _ : state) {
    if (!veltrane::testing::RunCo(io, Request(a, echo->Addr()))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = double(srv.stats().connections.load());
  echo->Close();
}
BENCHMARK(BM_SnellRequests)->ArgName("reuse")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
