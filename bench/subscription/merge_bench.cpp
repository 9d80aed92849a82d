// The merge of a 5 MB subscription (10,000 proxies, 20,000 rules) with the
// local settings: the full merge (read, fold, write) and the shortcut (read
// and compare only), against python3-yaml's C loader and dumper round trip
// of the same text in the same run (timed inside python, without its
// start-up). Each reports the peak resident memory of its process.
#include "app/logging/log.h"
#include "app/subscription/merge_sections.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using tamrix::subscription::MergeInputs;
using tamrix::subscription::MergeLocalSections;

std::string Subscription() {
  std::string doc = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < 10000; ++i) {
    doc += fmt::format(
        "  - name: \"node {0:05d} | region {1} | tier {2}\"\n    type: socks5\n    server: relay{0}.nodes.example.net\n"
        "    port: {3}\n    username: user{0}\n    password: \"p4ss-{0}-{4:08x}\"\n    udp: true\n"
        "    skip-cert-verify: false\n    tls: false\n    dialer-proxy: \"\"\n    ip-version: dual\n"
        "    interface-name: \"\"\n    routing-mark: {0}\n    servername: relay{0}.nodes.example.net\n"
        "    client-fingerprint: chrome\n    tfo: false\n",
        i, i % 37, i % 5, 10000 + i % 50000, i * 2654435761u);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < 50; ++g) {
    doc += fmt::format("  - name: group{}\n    type: url-test\n    url: http://cp.example.net/generate_204\n"
                       "    interval: 300\n    proxies: [", g);
    for (int k = 0; k < 40; ++k) doc += fmt::format("{}\"node {:05d} | region {} | tier {}\"", k ? ", " : "",
                                                    (g * 40 + k) % 10000, ((g * 40 + k) % 10000) % 37,
                                                    ((g * 40 + k) % 10000) % 5);
    doc += "]\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < 20000; ++r) {
    switch (r % 4) {
      case 0: doc += fmt::format("  - DOMAIN-SUFFIX,host{}.example.com,group{}\n", r, r % 50); break;
      case 1: doc += fmt::format("  - DOMAIN,exact{}.example.org,group{}\n", r, r % 50); break;
      case 2: doc += fmt::format("  - DOMAIN-KEYWORD,keyword{},group{}\n", r, r % 50); break;
      default: doc += fmt::format("  - IP-CIDR,10.{}.{}.0/24,group{},no-resolve\n", (r / 256) % 256, r % 256, r % 50);
    }
  }
  doc += "  - MATCH,group0\n";
  return doc;
}

const std::string& Text() {
  static const std::string text = Subscription();
  return text;
}

// The subscription with the built-in DNS settings already in place: the
// shortcut's input.
const std::string& FixedPoint() {
  static const std::string text = *MergeLocalSections(Text(), MergeInputs{});
  return text;
}

MergeInputs FullInputs() {
  MergeInputs in;
  in.custom_rule_lines = {"DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN,custom.test,DIRECT"};
  in.disabled_lines = {"DOMAIN,exact1.example.org,GROUP1"};
  in.panel_host = "panel.example.net";
  in.local.tun = boost::json::parse(R"({"stack":"gvisor","mtu":"1500","autoRoute":true})");
  in.local.kelvan = boost::json::parse(R"({"mixedPort":"7897","delayUrl":"http://127.0.0.1:9/generate_204"})");
  return in;
}

void Counters(benchmark::State& state, double peak_kib, size_t bytes) {
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}

double PeakKiB() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

void BM_MergeFull(benchmark::State& state) {
  const std::string& text = Text();
  MergeInputs in = FullInputs();
  for (auto _ : state) {
    auto out = MergeLocalSections(text, in);
    if (!out) state.SkipWithError(out.error().Display().c_str());
    benchmark::DoNotOptimize(out);
  }
  Counters(state, PeakKiB(), text.size());
}

void BM_MergeShortcut(benchmark::State& state) {
  const std::string& text = FixedPoint();
  for (auto _ : state) {
    auto out = MergeLocalSections(text, MergeInputs{});
    if (!out || *out != text) state.SkipWithError("the shortcut did not return its input");
    benchmark::DoNotOptimize(out);
  }
  Counters(state, PeakKiB(), text.size());
}

// python3-yaml's C loader and dumper: load, then dump in block style with
// the keys in their order; python times itself and reports its peak RSS.
void BM_PythonYamlRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-sub-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return state.SkipWithError("mkstemp");
  ::close(fd);
  std::ofstream(tmpl) << Text();
  std::string cmd = fmt::format(
      "python3 -c 'import sys, time, resource, yaml\n"
      "text = open(sys.argv[1]).read()\n"
      "t = time.perf_counter()\n"
      "out = yaml.dump(yaml.load(text, Loader=yaml.CSafeLoader), Dumper=yaml.CSafeDumper, sort_keys=False, allow_unicode=True)\n"
      "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)' {}",
      tmpl);
  double peak = 0;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    double secs = 0;
    if (!p || std::fscanf(p.get(), "%lf %lf", &secs, &peak) != 2) {
      state.SkipWithError("python3-yaml round trip failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  ::unlink(tmpl);
  Counters(state, peak, Text().size());
}

}  // namespace

BENCHMARK(BM_MergeFull)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MergeShortcut)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonYamlRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

int main(int argc, char** argv) {
  tamrix::log::SetFilter("off");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
