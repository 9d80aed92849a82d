// Cost of a large configuration: 5,000 proxies, 200 groups and 20,000
// rules. Parse reads and builds it; Apply hands an already parsed one to
// the running engine (tables, providers, listeners and the other steps,
// the port listeners left alone), as a reload through the control API
// does. Each reports the peak resident memory of the process so far.
#include "core/config/config.h"
#include "core/constant/path.h"
#include "core/hub/executor.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string LargeDocument() {
  std::string doc = "mixed-port: 0\nproxies:\n";
  for (int i = 0; i < 5000; ++i) {
    // Loopback only: the url-test groups' first health check dials them.
    doc += fmt::format("  - {{name: p{0}, type: socks5, server: 127.0.0.1, port: {1}}}\n", i, 20000 + i);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < 200; ++g) {
    doc += fmt::format("  - name: g{}\n    type: {}\n    url: 'http://127.0.0.1:9/'\n    proxies: [", g,
                       g % 4 == 0 ? "url-test" : "select");
    for (int k = 0; k < 25; ++k) doc += fmt::format("{}p{}", k ? ", " : "", (g * 25 + k) % 5000);
    doc += "]\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < 20000; ++r) {
    switch (r % 4) {
      case 0: doc += fmt::format("  - DOMAIN-SUFFIX,host{}.example,g{}\n", r, r % 200); break;
      case 1: doc += fmt::format("  - DOMAIN,exact{}.example,g{}\n", r, r % 200); break;
      case 2: doc += fmt::format("  - DOMAIN-KEYWORD,kw{},g{}\n", r, r % 200); break;
      default:
        doc += fmt::format("  - IP-CIDR,10.{}.{}.0/24,g{},no-resolve\n", (r / 256) % 256, r % 256, r % 200);
    }
  }
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

void PeakMemory(benchmark::State& state, size_t docBytes) {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["doc_bytes"] = static_cast<double>(docBytes);
}

void Quiet() {
  veltrane::log::SetOutput([](std::string_view) {});
  static std::string home = [] {
    char tmpl[] = "/tmp/bench-config-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp");
  }();
  veltrane::constant::SetHomeDir(home);
}

void BM_ParseLargeConfig(benchmark::State& state) {
  Quiet();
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
  PeakMemory(state, doc.size());
}
BENCHMARK(BM_ParseLargeConfig)->Unit(benchmark::kMillisecond);

void BM_ApplyLargeConfig(benchmark::State& state) {
  Quiet();
  const std::string doc = LargeDocument();
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = veltrane::config::Parse(doc);
    if (!cfg) {
      std::string why = cfg.error().Message();
      state.SkipWithError(why.c_str());
      break;
    }
    state.ResumeTiming();
    veltrane::hub::ApplyConfig(*cfg, false);
  }
  PeakMemory(state, doc.size());
}
BENCHMARK(BM_ApplyLargeConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
