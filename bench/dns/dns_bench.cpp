// Cached-answer latency of the resolver, and single-flight sharing: 1,000
// identical questions at once against an upstream that takes 1 ms. The
// "exchanges" counter is the upstream exchanges per batch (1 when sharing
// works).
#include "core/dns/fake_client_test.h"
#include "core/dns/resolver.h"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>

namespace {

using namespace std::chrono_literals;
namespace dns = veltrane::dns;
namespace dnsmsg = veltrane::dnsmsg;

void BM_CachedAnswer(benchmark::State& state) {
  asio::io_context io;
  auto up = dns::testfakes::Answering("fake://up", {"192.0.2.1", "192.0.2.2"});
  auto r = dns::Resolver::New({up}, dns::newLruCache(4096));
  auto q = dns::testfakes::Query("cached.example.", dnsmsg::TypeA);
  auto ask = [](std::shared_ptr<dns::Resolver> r, dnsmsg::Msg q, bool* ok) -> asio::awaitable<void> {
    auto got = co_await r->ExchangeContext(nullptr, q);
    *ok = got.ok();
  };
  bool ok = false;
  asio::co_spawn(io, ask(r, q, &ok), asio::detached);
  io.run();
  for (auto _ : state) {
    io.restart();
    asio::co_spawn(io, ask(r, q, &ok), asio::detached);
    io.run();
    if (!ok) state.SkipWithError("lookup failed");
  }
  state.counters["exchanges"] = up->calls.load();
}
BENCHMARK(BM_CachedAnswer);

// The cache is emptied before each batch, so every batch needs one exchange.
void BM_SingleFlight1000(benchmark::State& state) {
  asio::io_context io;
  auto up = dns::testfakes::Answering("fake://up", {"192.0.2.1"}, 1ms);
  auto r = dns::Resolver::New({up}, dns::newLruCache(1 << 16));
  constexpr int kN = 1000;
  int64_t exchanges = 0;
  auto ask = [](std::shared_ptr<dns::Resolver> r, std::string name, int* ok) -> asio::awaitable<void> {
    auto got = co_await r->ExchangeContext(nullptr, dns::testfakes::Query(name, dnsmsg::TypeA));
    if (got) ++*ok;
  };
  for (auto _ : state) {
    std::string name = "same.example.";
    r->ClearCache();
    int before = up->calls.load();
    int ok = 0;
    io.restart();
    for (int i = 0; i < kN; ++i) asio::co_spawn(io, ask(r, name, &ok), asio::detached);
    io.run();
    if (ok != kN) state.SkipWithError("some lookups failed");
    exchanges += up->calls.load() - before;
  }
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kN);
}

BENCHMARK(BM_SingleFlight1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
