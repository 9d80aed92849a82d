// Rule-set lookups at size: a succinct domain set of 1,000,000 patterns and
// an IP range set of 100,000 prefixes, each beside a peer in the same run
// (the domain trie the hosts table uses; a plain scan over the prefixes).
// Reported: lookups per second (items_per_second) and bytes per pattern;
// also the time to read 100,000 entries as YAML, text and the binary form.
#include "core/component/cidr/ipcidr_set.h"
#include "core/component/trie/domain_trie.h"
#include "core/component/trie/succinct/domain_set.h"
#include "core/log/log.h"
#include "core/rules/provider/parse.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace veltrane;

constexpr int kPatterns = 1'000'000;
constexpr int kPrefixes = 100'000;

std::string Pattern(int i) {
  // Mostly "+." suffixes, some exact names and one-label wildcards, over a
  // spread of registrable names.
  switch (i % 8) {
    case 0:
      return fmt::format("host{}.example{}.com", i, i % 97);
    case 1:
      return fmt::format("*.w{}.example{}.net", i, i % 89);
    default:
      return fmt::format("+.d{}.example{}.org", i, i % 101);
  }
}

// Names that hit (a subdomain of a pattern) and names that miss.
std::vector<std::string> Names(int n) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    int i = static_cast<int>(rng() % kPatterns);
    if (k % 2 == 0) {
      std::string p = Pattern(i);
      if (p.starts_with("+.")) p = "www." + p.substr(2);
      if (p.starts_with("*.")) p = "api" + p.substr(1);
      out.push_back(p);
    } else {
      out.push_back(fmt::format("miss{}.example{}.org", i, i % 101));
    }
  }
  return out;
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Domains {
  trie::succinct::DomainSetPtr set;
  size_t setBytes = 0;
  std::unique_ptr<trie::DomainTrie<bool>> peer;
  size_t peerBytes = 0;
};

Domains& GetDomains() {
  static Domains d = [] {
    Domains d;
    {
      trie::succinct::DomainSetBuilder b;
      for (int i = 0; i < kPatterns; ++i) (void)b.Insert(Pattern(i));
      d.set = b.Build();
      d.setBytes = d.set->ByteSize();
    }
    malloc_trim(0);
    size_t before = HeapInUse();
    d.peer = std::make_unique<trie::DomainTrie<bool>>();
    for (int i = 0; i < kPatterns; ++i) (void)d.peer->Insert(Pattern(i), true);
    d.peer->Optimize();
    d.peerBytes = HeapInUse() - before;
    return d;
  }();
  return d;
}

void BM_DomainSetHas(benchmark::State& state) {
  Domains& d = GetDomains();
  static const auto names = Names(4096);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.set->Has(names[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_pattern"] = static_cast<double>(d.setBytes) / kPatterns;
}
BENCHMARK(BM_DomainSetHas);

void BM_DomainTrieSearch(benchmark::State& state) {
  Domains& d = GetDomains();
  static const auto names = Names(4096);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.peer->Search(names[i++ & 4095]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_pattern"] = static_cast<double>(d.peerBytes) / kPatterns;
}
BENCHMARK(BM_DomainTrieSearch);

struct Ranges {
  cidr::IpCidrSet set;
  std::vector<netip::Prefix> prefixes;
  std::vector<netip::IPAddr> probes;
};

Ranges& GetRanges() {
  static Ranges r = [] {
    Ranges r;
    std::mt19937 rng(11);
    for (int i = 0; i < kPrefixes; ++i) {
      uint32_t a = rng();
      int bits = 16 + static_cast<int>(rng() % 13);
      auto p = netip::Prefix(netip::IPAddr::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                               static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)),
                             bits);
      r.prefixes.push_back(p.Masked());
      (void)r.set.AddIpCidr(p);
    }
    r.set.Merge();
    for (int i = 0; i < 4096; ++i) {
      uint32_t a = rng();
      r.probes.push_back(netip::IPAddr::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                           static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)));
    }
    return r;
  }();
  return r;
}

void BM_IpCidrSetIsContain(benchmark::State& state) {
  Ranges& r = GetRanges();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += r.set.IsContain(r.probes[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_prefix"] =
      static_cast<double>(r.set.ToIPSet().capacity() * sizeof(cidr::IPRange)) / kPrefixes;
}
BENCHMARK(BM_IpCidrSetIsContain);

void BM_PrefixScan(benchmark::State& state) {
  Ranges& r = GetRanges();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const netip::IPAddr& ip = r.probes[i++ & 4095];
    for (const auto& p : r.prefixes) {
      if (p.Contains(ip)) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixScan);

// Reading a 100,000-entry domain list in each file form.
void BM_ReadRuleSet(benchmark::State& state) {
  static const std::vector<std::string> files = [] {
    std::string text, yaml = "payload:\n";
    for (int i = 0; i < 100'000; ++i) {
      text += Pattern(i) + "\n";
      yaml += "  - '" + Pattern(i) + "'\n";
    }
    std::vector<uint8_t> mrs;
    (void)rules::provider::ConvertToMrs({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                        constant::provider::RuleBehavior::kDomain,
                                        constant::provider::RuleFormat::kTextRule, [&](std::span<const uint8_t> b) {
                                          mrs.insert(mrs.end(), b.begin(), b.end());
                                          return Error();
                                        });
    return std::vector<std::string>{yaml, text, std::string(mrs.begin(), mrs.end())};
  }();
  const auto format = static_cast<constant::provider::RuleFormat>(state.range(0));
  const std::string& f = files[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto s = rules::provider::rulesParse({reinterpret_cast<const uint8_t*>(f.data()), f.size()},
                                         std::make_shared<rules::provider::DomainStrategy>(), format);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  state.SetLabel(std::string(constant::provider::String(format)));
}
BENCHMARK(BM_ReadRuleSet)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::LogLevel::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
