// Parse time of a large configuration: 5,000 proxies, 200 groups and
// 20,000 rules, and the resident memory after the parse.
#include "core/config/config.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <string>

namespace {

std::string LargeDocument() {
  std::string doc = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 5000; ++i) {
    doc += fmt::format("  - {{name: p{0}, type: socks5, server: 10.0.{1}.{2}, port: {3}}}\n", i, i / 250, i % 250,
                       1000 + i);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < 200; ++g) {
    doc += fmt::format("  - name: g{}\n    type: select\n    proxies: [", g);
    for (int k = 0; k < 25; ++k) doc += fmt::format("{}p{}", k ? ", " : "", (g * 25 + k) % 5000);
    doc += "]\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < 20000; ++r) doc += fmt::format("  - DOMAIN-SUFFIX,host{}.example,g{}\n", r, r % 200);
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

void BM_ParseLargeConfig(benchmark::State& state) {
  veltrane::log::SetLevel(veltrane::log::LogLevel::kSilent);
  const std::string doc = LargeDocument();
  for (auto _ : state) {
    auto cfg = veltrane::config::Parse(doc);
    if (!cfg) {
      std::string why = cfg.error().Message();
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseLargeConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
