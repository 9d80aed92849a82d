// Records per second through a provider's override: 5,000 proxy records,
// each rewritten by the connection keys, a name pattern and five
// expressions. Copying the records is the reference; the same five
// expressions without `sub` and `test` show what compiling their patterns
// on every call costs.
#include "core/adapter/provider/override/override.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace ovr = veltrane::adapter::provider::override;
using veltrane::Error;
using veltrane::yaml::Mapping;
using veltrane::yaml::Sequence;
using veltrane::yaml::Value;

constexpr int kRecords = 5000;

std::vector<Mapping> MakeRecords() {
  static const char* kTypes[] = {"vmess", "ss", "trojan", "vless"};
  static const char* kRegions[] = {"HK", "JP", "SG", "US"};
  std::vector<Mapping> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    Mapping headers{{"Host", Value(fmt::format("cdn{}.example.com", i % 17))}};
    Mapping ws{{"path", Value("/ws")}, {"headers", Value(std::move(headers))}};
    out.push_back(Mapping{
        {"name", Value(fmt::format("{}-{:04d} | relay", kRegions[i % 4], i))},
        {"type", Value(kTypes[i % 4])},
        {"server", Value(fmt::format("node{}.example.net", i))},
        {"port", Value(443 + i % 1000)},
        {"uuid", Value("6b1e8b7a-2f35-4f3c-9a5e-0c7b1d2e3f40")},
        {"alterId", Value(64)},
        {"udp", Value(false)},
        {"network", Value("ws")},
        {"ws-opts", Value(std::move(ws))},
        {"alpn", Value(Sequence{Value("h2"), Value("http/1.1")})},
    });
  }
  return out;
}

ovr::overrideSchema MakeSchema(bool regexes) {
  ovr::overrideSchema o;
  o.UDP = true;
  o.DialerProxy = "";
  o.AdditionalPrefix = "[P] ";
  if (Error err = o.ProxyName.emplace_back().Pattern.UnmarshalText(R"(\s*\|\s*relay$)")) std::abort();
  std::vector<std::string> texts = {
      regexes ? R"x(.name |= sub("(HK|JP)-"; "${1}_"))x" : R"x(.name |= . + "_")x",
      R"x((select(.type == "vmess") | .alterId) = 0)x",
      R"x(.ws-opts.headers.Host |= (. // "fallback.example") | .alpn += ["h3"])x",
      regexes ? R"x((select(.name | test("[05]$")) | .skip-cert-verify) = true)x"
              : R"x((select(.port % 5 == 0) | .skip-cert-verify) = true)x",
      R"x(.tag = "\(.type)-\(.port)" | del(.uuid))x",
  };
  for (const auto& t : texts) {
    if (Error err = o.Expressions.emplace_back().UnmarshalText(t)) std::abort();
  }
  return o;
}

// Copying the records in and freeing them afterwards stays outside the
// timed part of the override runs; BM_CopyRecords times it on its own.
void Run(benchmark::State& state, const ovr::overrideSchema* o) {
  const std::vector<Mapping> records = MakeRecords();
  for (auto _ : state) {
    if (o == nullptr) {
      std::vector<Mapping> work = records;
      benchmark::DoNotOptimize(work.data());
      continue;
    }
    state.PauseTiming();
    std::vector<Mapping> work = records;
    state.ResumeTiming();
    for (Mapping& r : work) {
      if (Error err = o->Apply(r)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(work.data());
    state.PauseTiming();
    work = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_CopyRecords(benchmark::State& state) { Run(state, nullptr); }
BENCHMARK(BM_CopyRecords)->Unit(benchmark::kMillisecond);

void BM_ApplyFiveExpressions(benchmark::State& state) {
  static const ovr::overrideSchema o = MakeSchema(true);
  Run(state, &o);
}
BENCHMARK(BM_ApplyFiveExpressions)->Unit(benchmark::kMillisecond);

void BM_ApplyFiveExpressionsNoRegex(benchmark::State& state) {
  static const ovr::overrideSchema o = MakeSchema(false);
  Run(state, &o);
}
BENCHMARK(BM_ApplyFiveExpressionsNoRegex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
