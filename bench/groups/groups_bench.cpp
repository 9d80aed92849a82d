// Per-dial cost of choosing a member, by group type, member count and
// number of providers the members are spread over. The members are real
// proxy records over DIRECT adapters in compatible providers, so the cost
// includes the provider touches, the version check of the member cache and
// the strategy itself; the threaded runs show the cache lock under
// contention. A pick must not grow with the member count: the cached list
// is shared, not copied.
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/compatible.h"
#include "core/adapter/proxy/proxy.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace og = veltrane::adapter::outboundgroup;
namespace pv = veltrane::adapter::provider;
using veltrane::constant::ProxyPtr;

namespace {

og::GroupBaseOption Members(int n, int providers) {
  og::GroupBaseOption base;
  base.Name.push_back('g');
  base.EmptyFallback = veltrane::adapter::proxy::NewProxy(veltrane::adapter::outbound::NewCompatible());
  for (int k = 0; k < providers; ++k) {
    std::vector<ProxyPtr> ps;
    for (int i = k; i < n; i += providers) {
      veltrane::adapter::outbound::DirectOption o;
      o.Name = fmt::format("m{}", i);
      ps.push_back(veltrane::adapter::proxy::NewProxy(veltrane::adapter::outbound::NewDirectWithOption(o)));
    }
    auto hc = pv::NewHealthCheck(ps, "", 0, 0, true, {});
    base.Providers.push_back(*pv::NewCompatibleProvider(fmt::format("p{}", k), ps, hc));
  }
  return base;
}

veltrane::constant::Metadata Meta(int i) {
  veltrane::constant::Metadata m;
  m.Host = fmt::format("host{}.example.com", i % 64);
  m.SrcIP = *veltrane::netip::IPAddr::Parse("10.0.0.1");
  return m;
}

// One group for all threads of a run: made by thread 0, used by all.
template <typename Make>
void RunPick(benchmark::State& state, Make make) {
  static std::shared_ptr<og::GroupBase> g;
  if (state.thread_index() == 0) {
    g = make(Members(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  }
  int i = 0;
  for (auto _ : state) {
    auto m = Meta(i++);
    benchmark::DoNotOptimize(g->Unwrap(m, true));
  }
}

void BM_Select(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return og::NewSelector("m5", std::move(b), {}); });
}
void BM_URLTest(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return *og::NewURLTest(50, std::move(b), {}); });
}
void BM_Fallback(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return og::NewFallback(std::move(b), {}); });
}
void BM_ConsistentHashing(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return *og::NewLoadBalance("consistent-hashing", "", std::move(b), {}); });
}
void BM_RoundRobin(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return *og::NewLoadBalance("round-robin", "", std::move(b), {}); });
}
void BM_StickySessions(benchmark::State& state) {
  RunPick(state, [](og::GroupBaseOption b) { return *og::NewLoadBalance("sticky-sessions", "", std::move(b), {}); });
}

}  // namespace

// {members, providers}; then the same with 16 threads picking at once.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"members", "providers"});
  for (auto args : std::vector<std::vector<int64_t>>{{10, 1}, {1000, 1}, {10000, 1}, {10000, 4}}) b->Args(args);
  b->Threads(1)->Threads(16)->UseRealTime();
}

BENCHMARK(BM_Select)->Apply(Sizes);
BENCHMARK(BM_URLTest)->Apply(Sizes);
BENCHMARK(BM_Fallback)->Apply(Sizes);
BENCHMARK(BM_ConsistentHashing)->Apply(Sizes);
BENCHMARK(BM_RoundRobin)->Apply(Sizes);
BENCHMARK(BM_StickySessions)->Apply(Sizes);
BENCHMARK_MAIN();
