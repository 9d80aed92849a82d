// Cost of a log call: suppressed by the level with nobody listening (nothing
// is formatted), suppressed but published to one subscriber, and written to
// a sink that drops the line. The bare fmt::format of the same message is the
// reference for what formatting alone costs.
#include "core/log/log.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using veltrane::log::LogLevel;

void BM_FormatOnly(benchmark::State& state) {
  std::string host = "example.com";
  for (auto _ : state) {
    auto s = fmt::format("[DNS] {} failed: {} after {} tries", host, "no answer", 3);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatOnly);

void BM_Suppressed(benchmark::State& state) {
  veltrane::log::SetLevel(LogLevel::kInfo);
  std::string host = "example.com";
  for (auto _ : state) veltrane::log::Debugln("[DNS] {} failed: {} after {} tries", host, "no answer", 3);
}
BENCHMARK(BM_Suppressed)->Threads(1)->Threads(8);

void BM_SuppressedPublished(benchmark::State& state) {
  veltrane::log::SetLevel(LogLevel::kInfo);
  auto sub = *veltrane::log::Subscribe();
  std::string host = "example.com";
  for (auto _ : state) {
    veltrane::log::Debugln("[DNS] {} failed: {} after {} tries", host, "no answer", 3);
    benchmark::DoNotOptimize(sub->TryPop());
  }
  veltrane::log::UnSubscribe(sub);
}
BENCHMARK(BM_SuppressedPublished);

void BM_Written(benchmark::State& state) {
  veltrane::log::SetLevel(LogLevel::kInfo);
  veltrane::log::SetColored(false);
  size_t bytes = 0;
  veltrane::log::SetOutput([&bytes](std::string_view line) { bytes += line.size(); });
  std::string host = "example.com";
  for (auto _ : state) veltrane::log::Infoln("[DNS] {} failed: {} after {} tries", host, "no answer", 3);
  veltrane::log::SetOutput({});
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Written);

}  // namespace

BENCHMARK_MAIN();
