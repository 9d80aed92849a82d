// Loading one list from a 50 MB GeoSite file: peak memory and time of the
// memory-conservative loader against the standard loader, each load in a
// forked child so that one cannot inherit the other's peak. The wanted
// list is the last entry, so the walk passes over the whole file.
#include "bench/support/proc_status.h"
#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/standard/standard.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace veltrane;
using geodata::fixture::Dom;
using geodata::router::Domain;

std::string g_dir;

// Lists of 10,000 entries each until the file passes 50 MB, then "cn".
void WriteFile() {
  char tmpl[] = "/tmp/geodata-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  std::ofstream out(g_dir + "/GeoSite.dat", std::ios::binary);
  size_t written = 0;
  for (int list = 0; written < (50u << 20); ++list) {
    geodata::router::GeoSite s;
    s.country_code = fmt::format("list{}", list);
    for (int i = 0; i < 10'000; ++i) {
      s.domain.push_back(Dom(i % 4 == 0 ? Domain::Full : Domain::Domain_, fmt::format("h{}.l{}.example.com", i, list)));
    }
    std::string entry;
    geodata::fixture::AppendBytes(entry, 1, geodata::fixture::Encode(s));
    out << entry;
    written += entry.size();
  }
  geodata::router::GeoSite cn{"cn", {Dom(Domain::Domain_, "example.cn"), Dom(Domain::Full, "a.example.cn")}};
  std::string entry;
  geodata::fixture::AppendBytes(entry, 1, geodata::fixture::Encode(cn));
  out << entry;
}

struct Sample {
  double peakMB = 0;
  double seconds = 0;
  int entries = 0;
};

// One load in a child; its peak above the memory it started with.
Sample Measure(bool conservative) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // restarts the peak at the current size
    }
    const long base = veltrane::bench::StatusKiB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    auto loader = conservative ? geodata::memconservative::New() : geodata::standard::New();
    auto r = loader->LoadSiteByPath("GeoSite.dat", "cn");
    Sample s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.peakMB = static_cast<double>(veltrane::bench::StatusKiB("VmHWM:") - base) / 1024.0;
    s.entries = r ? static_cast<int>(r->size()) : -1;
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  (void)!read(fds[0], &s, sizeof s);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

void BM_LoadGeoSiteList(benchmark::State& state) {
  const bool conservative = state.range(0) == 1;
  Sample s;
  for (auto _ : state) {
    s = Measure(conservative);
    state.SetIterationTime(s.seconds);
  }
  state.counters["peak_MB"] = s.peakMB;
  state.counters["entries"] = s.entries;
  state.SetLabel(conservative ? "memconservative" : "standard");
}
BENCHMARK(BM_LoadGeoSiteList)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::LogLevel::kError);
  WriteFile();
  constant::SetHomeDir(g_dir);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove((g_dir + "/GeoSite.dat").c_str());
  rmdir(g_dir.c_str());
  return 0;
}
