// The rule walk the tunnel does for each connection: a list of mixed rules
// (domain, suffix, keyword, wildcard, regular expression, address, port,
// process, inbound and logic rules) built by the parser and evaluated in
// order until the final MATCH takes the connection. Lookups (name
// resolution, process search) are stubs that fill the record at once.
// Reported: walks per second (items_per_second), rules evaluated per
// second, and operator-new allocations per walk, which must stay at zero.
// PCRE2 keeps its per-thread match block from malloc, made once per thread
// in the warm-up walk.
#include "bench/support/alloc_count.h"
#include "core/rules/parser.h"
#include "core/rules/wrapper/wrapper.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace veltrane;

std::string RuleLine(int i) {
  switch (i % 10) {
    case 0:
      return fmt::format("DOMAIN,host{}.example.com,P{}", i, i % 7);
    case 1:
      return fmt::format("DOMAIN-SUFFIX,s{}.example.net,P{}", i, i % 7);
    case 2:
      return fmt::format("DOMAIN-KEYWORD,kw{}x,P{}", i, i % 7);
    case 3:
      return fmt::format("DOMAIN-WILDCARD,*.w{}.example.org,P{}", i, i % 7);
    case 4:
      return fmt::format("IP-CIDR,10.{}.{}.0/24,P{}", (i / 256) % 256, i % 256, i % 7);
    case 5:
      return fmt::format("IP-SUFFIX,0.0.{}.{}/16,P{}", (i / 256) % 256, i % 256, i % 7);
    case 6:
      return fmt::format("DST-PORT,{}-{}/{},P{}", 1000 + i % 4000, 1010 + i % 4000, 9000 + i % 500, i % 7);
    case 7:
      return fmt::format("PROCESS-NAME,proc{},P{}", i, i % 7);
    case 8:
      return fmt::format("AND,((NETWORK,udp),(DOMAIN-SUFFIX,a{}.example)),P{}", i, i % 7);
    default:
      // Regular expressions are the costly kind; lists hold few of them.
      if (i % 50 == 9) return fmt::format("DOMAIN-REGEX,^r{}\\.[a-z]+\\.example$,P{}", i, i % 7);
      return fmt::format("IN-NAME,in{}/mixed{},P{}", i, i, i % 7);
  }
}

std::vector<constant::RulePtr> BuildRules(int n, bool wrapped) {
  std::vector<constant::RulePtr> rules;
  rules.reserve(static_cast<size_t>(n) + 1);
  auto add = [&](const std::string& line) {
    rules::common::RulePayload cut = rules::common::ParseRulePayload(line, true);
    auto rule = rules::ParseRule(cut.Type, cut.Payload, cut.Target, cut.Params, nullptr);
    if (!rule) {
      fmt::print(stderr, "{}: {}\n", line, rule.error().Message());
      std::abort();
    }
    rules.push_back(wrapped ? rules::wrapper::NewRuleWrapper(*rule) : *rule);
  };
  for (int i = 0; i < n; ++i) add(RuleLine(i));
  add("MATCH,DIRECT");
  return rules;
}

// One walk: the first matching rule's target.
bool Walk(const std::vector<constant::RulePtr>& rules, constant::Metadata& m, const constant::RuleMatchHelper& helper,
          int64_t& evaluated) {
  for (const auto& rule : rules) {
    ++evaluated;
    constant::RuleMatch got = rule->Match(m, helper);
    if (got.Matched) {
      benchmark::DoNotOptimize(got.Adapter.data());
      return true;
    }
  }
  return false;
}

void BM_RuleWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool wrapped = state.range(1) != 0;
  std::vector<constant::RulePtr> rules = BuildRules(n, wrapped);

  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.Host = "www.nomatch.test";
  m.SrcIP = netip::IPAddr::V4(192, 168, 1, 20);
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InName = "socks-in";
  m.Type = constant::Type::kSocks5;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&m] {
    if (!m.DstIP.IsValid()) m.DstIP = netip::IPAddr::V4(192, 0, 2, 1);
  };
  helper.FindProcess = [&m] {
    if (m.Process.empty()) {
      m.Process = "curl";
      m.ProcessPath = "/usr/bin/curl";
    }
  };

  int64_t evaluated = 0;
  Walk(rules, m, helper, evaluated);  // warm-up: per-thread buffers, stubs' first fill
  evaluated = 0;
  int64_t walks = 0;
  int64_t before = veltrane::bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Walk(rules, m, helper, evaluated));
    ++walks;
  }
  int64_t allocs = veltrane::bench::AllocCount() - before;
  state.SetItemsProcessed(walks);
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(evaluated), benchmark::Counter::kIsRate);
  state.counters["allocs/match"] = walks ? static_cast<double>(allocs) / static_cast<double>(walks) : 0;
}

BENCHMARK(BM_RuleWalk)
    ->ArgNames({"rules", "wrapped"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
