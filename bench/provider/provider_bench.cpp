// Loading a 10,000-proxy provider list: the proxies parser over a YAML
// document and over a base64 share-link subscription, against the bare
// YAML tree of the same document (the part no provider can skip), with the
// heap the built proxies hold; and a reload of unchanged content, which
// costs a read and one digest and parses nothing.
#include "core/adapter/provider/parser.h"
#include "core/common/base64/base64.h"
#include "core/common/yaml/value.h"
#include "core/component/resource/fetcher.h"
#include "core/component/resource/vehicle.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace veltrane;
namespace pv = adapter::provider;

constexpr int kProxies = 10000;

const std::string& YamlList() {
  static const std::string text = [] {
    std::string s = "proxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      if (i % 2 == 0) {
        s += fmt::format("  - {{name: socks-{}, type: socks5, server: s{}.example.com, port: 1080, username: u{}, "
                         "password: p{}, udp: true}}\n",
                         i, i, i, i);
      } else {
        s += fmt::format("  - {{name: http-{}, type: http, server: h{}.example.com, port: 8080, username: u{}, "
                         "password: p{}}}\n",
                         i, i, i, i);
      }
    }
    return s;
  }();
  return text;
}

const std::string& LinkList() {
  static const std::string text = [] {
    std::string plain;
    for (int i = 0; i < kProxies; ++i) {
      plain += i % 2 == 0 ? fmt::format("socks5://u{}:p{}@s{}.example.com:1080#socks-{}\n", i, i, i, i)
                          : fmt::format("http://u{}:p{}@h{}.example.com:8080#http-{}\n", i, i, i, i);
    }
    return base64::Encode(plain, base64::Alphabet::kStd, base64::Padding::kPadded);
  }();
  return text;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void Load(benchmark::State& state, const std::string& content) {
  log::SetLevel(log::LogLevel::kSilent);
  auto parser = pv::NewProxiesParser("bench", nullptr, "", "", "", "", {}, "");
  if (!parser) {
    state.SkipWithError(parser.error().Message().c_str());
    return;
  }
  size_t held = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto r = (*parser)(Bytes(content));
    if (!r || r->size() != kProxies) {
      state.SkipWithError(r ? "wrong count" : r.error().Message().c_str());
      return;
    }
    held = HeapInUse() - before;
    benchmark::DoNotOptimize(r);
  }
  state.counters["content_bytes"] = static_cast<double>(content.size());
  state.counters["held_bytes_per_proxy"] = static_cast<double>(held) / kProxies;
  state.SetItemsProcessed(state.iterations() * kProxies);
}

void BM_ProviderLoadYAML(benchmark::State& state) { Load(state, YamlList()); }
void BM_ProviderLoadShareLinks(benchmark::State& state) { Load(state, LinkList()); }

// The baseline: only the YAML tree of the same document.
void BM_YamlTreeOnly(benchmark::State& state) {
  const std::string& text = YamlList();
  for (auto _ : state) {
    auto v = yaml::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kProxies);
}

using ListFetcher = resource::Fetcher<std::vector<constant::ProxyPtr>>;
asio::awaitable<void> UpdateOnce(std::shared_ptr<ListFetcher> f) { (void)co_await f->Update(); }

// A file provider reading its unchanged list again: the digest matches, so
// the parser never runs (counted, and reported as parses).
void BM_UnchangedReload(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  char dir[] = "/tmp/veltrane-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string path = std::string(dir) + "/list.yaml";
  std::ofstream(path) << YamlList();
  auto parser = *pv::NewProxiesParser("bench", nullptr, "", "", "", "", {}, "");
  std::atomic<int> parses{0};
  asio::io_context io;
  auto f = ListFetcher::NewFetcher(
      "bench", std::chrono::nanoseconds(0), std::make_shared<resource::FileVehicle>(path), std::nullopt,
      [&](std::span<const uint8_t> b) {
        ++parses;
        return parser(b);
      },
      nullptr, io.get_executor());
  auto run = [&] {
    asio::co_spawn(io, UpdateOnce(f), [](std::exception_ptr) {});
    io.restart();
    io.run();
  };
  run();
  parses = 0;
  for (auto _ : state) run();
  state.counters["parses"] = parses.load();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(YamlList().size()));
  f->Close();
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace

BENCHMARK(BM_YamlTreeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderLoadYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderLoadShareLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedReload)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
