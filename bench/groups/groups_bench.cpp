// Per-dial cost of choosing a member, by group type and member count. The
// members are real proxy records over DIRECT adapters in one compatible
// provider, so the cost includes the provider touch, the version check of
// the member cache and the strategy itself.
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/compatible.h"
#include "core/adapter/proxy/proxy.h"

#include <benchmark/benchmark.h>

namespace og = veltrane::adapter::outboundgroup;
namespace pv = veltrane::adapter::provider;
using veltrane::constant::ProxyPtr;

namespace {

og::GroupBaseOption Members(int n) {
  std::vector<ProxyPtr> ps;
  ps.reserve(n);
  for (int i = 0; i < n; ++i) {
    veltrane::adapter::outbound::DirectOption o;
    o.Name = "m" + std::to_string(i);
    ps.push_back(veltrane::adapter::proxy::NewProxy(veltrane::adapter::outbound::NewDirectWithOption(o)));
  }
  auto hc = pv::NewHealthCheck(ps, "", 0, 0, true, {});
  og::GroupBaseOption base;
  base.Name = "g";
  base.EmptyFallback = veltrane::adapter::proxy::NewProxy(veltrane::adapter::outbound::NewCompatible());
  base.Providers = {*pv::NewCompatibleProvider("g", ps, hc)};
  return base;
}

veltrane::constant::Metadata Meta(int i) {
  veltrane::constant::Metadata m;
  m.Host = "host" + std::to_string(i % 64) + ".example.com";
  m.SrcIP = *veltrane::netip::IPAddr::Parse("10.0.0.1");
  return m;
}

template <typename Make>
void RunPick(benchmark::State& state, Make make) {
  auto g = make(Members(static_cast<int>(state.range(0))));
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

BENCHMARK(BM_Select)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_URLTest)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Fallback)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ConsistentHashing)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RoundRobin)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StickySessions)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_MAIN();
