// The price of GET /connections with 10,000 live connections: the bare
// snapshot of the statistics manager (records to JSON), the same with the
// answer's JSON pass, and the whole route answered over an in-memory
// HTTP/1.1 connection, so that the route's own share shows as the ratio
// between them. Bytes per answer are reported as a counter.
#include "core/hub/route/http.h"
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/testing/memory_conn.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/test_conns.h"
#include "core/tunnel/statistic/tracker.h"

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <vector>

namespace {

using namespace veltrane;
using tunnel::statistic::testconn::ProxiedConn;
using veltrane::testing::ScriptedConn;

constexpr int kConnections = 10000;

// Trackers in the engine's manager, each with a filled record.
struct LiveConnections {
  asio::io_context io;
  std::vector<std::shared_ptr<tunnel::statistic::tcpTracker>> trackers;
  LiveConnections() {
    trackers.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      auto md = std::make_shared<constant::Metadata>();
      md->Host = "host-" + std::to_string(i) + ".example.com";
      md->DstPort = 443;
      md->SrcPort = static_cast<uint16_t>(10000 + i % 50000);
      md->SrcIP = netip::IPAddr::V4(127, 0, 0, 1);
      md->DstIP = netip::IPAddr::V4(192, 0, 2, static_cast<uint8_t>(i % 250));
      md->Process = "browser";
      auto conn = std::make_shared<ProxiedConn>(ScriptedConn::Make(io.get_executor(), ""));
      trackers.push_back(tunnel::statistic::NewTCPTracker(conn, &tunnel::statistic::DefaultManager(), md, nullptr,
                                                          1000 + i, 50000 + i, false));
    }
  }
};

LiveConnections& Live() {
  static LiveConnections live;
  return live;
}

void BM_SnapshotMarshal(benchmark::State& state) {
  Live();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = tunnel::statistic::DefaultManager().Snapshot().MarshalJSON();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotMarshal)->Unit(benchmark::kMillisecond);

void BM_SnapshotAnswerBody(benchmark::State& state) {
  Live();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = hub::route::JSONBody(tunnel::statistic::DefaultManager().Snapshot().MarshalJSON());
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotAnswerBody)->Unit(benchmark::kMillisecond);

void BM_ConnectionsRoute(benchmark::State& state) {
  auto& live = Live();
  auto router = std::make_shared<const hub::route::Router>(hub::route::RouterOptions{});
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = ScriptedConn::Make(live.io.get_executor(), "GET /connections HTTP/1.1\r\nHost: x\r\n\r\n");
    asio::co_spawn(live.io, hub::route::ServeHTTP1(c, router), asio::detached);
    live.io.restart();
    live.io.run();
    bytes = c->Written().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConnectionsRoute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
