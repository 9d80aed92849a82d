// Queries per second of the engine's DNS server, driven by dnsperf, against
// dnsmasq serving the same names in the same run: answers the resolver's
// cache holds (redir-host mode), fake-IP answers for names already handed
// out, and fake-IP answers for new names with the pool in memory and in the
// cache file (store-fake-ip). Each case reports the "qps" counter; the
// dnsmasq cases are the reference. DNSPERF_SECONDS changes the run length
// (default 5).
#include "core/adapter/inbound/listen.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/fakeip/fakeip.h"
#include "core/dns/resolver.h"
#include "core/dns/server/server.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace veltrane;
namespace ds = dns::server;

constexpr int kNewNames = 400000;

struct Env {
  testing::TempDir dir;
  std::unique_ptr<testing::Process> dnsmasq;
  uint16_t dnsmasqPort = 0;
  std::unique_ptr<runtime::Workers> workers;
  uint16_t enginePort = 0;
  std::string hitFile, newFile;
  int newFileUse = 0;  // each run of new names gets names of its own

  Env() {
    for (const char* p : {"dnsmasq", "dnsperf"}) {
      if (!testing::HaveProgram(p)) throw std::runtime_error(std::string(p) + " is missing (Debian packages dnsmasq-base, dnsperf)");
    }
    log::SetLevel(log::LogLevel::kWarning);
    dnsmasqPort = testing::FreePort();
    dnsmasq = std::make_unique<testing::Process>(std::vector<std::string>{
        "dnsmasq", "--no-daemon", "--port=" + std::to_string(dnsmasqPort), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-", "--local-ttl=300",
        "--dns-forward-max=1000", "--address=/bench.test/192.0.2.1"});
    if (!testing::WaitForPort(dnsmasqPort)) throw std::runtime_error("dnsmasq did not start");
    hitFile = dir.File("hits.txt");
    std::ofstream(hitFile) << "hit.bench.test A\n";
    workers = std::make_unique<runtime::Workers>();
    workers->Start();
    ds::UseWorkers(workers.get());
  }
  ~Env() {
    ds::ReCreateServer(workers->At(0), "", nullptr, nullptr);
    ds::UseWorkers(nullptr);
    workers->Stop();
    workers->Join();
  }

  // A file of names nobody asked for yet.
  std::string NewNames() {
    const std::string f = dir.File("new" + std::to_string(newFileUse) + ".txt");
    std::ofstream out(f);
    for (int i = 0; i < kNewNames; ++i) out << "n" << newFileUse << "-" << i << ".bench.test A\n";
    ++newFileUse;
    return f;
  }

  void StartEngine(constant::DNSMode mode, bool storeFakeIP) {
    dns::Config c;
    c.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(dnsmasqPort), nullptr, "", {}, false}};
    c.IPv6 = true;
    fakeip::PoolPtr pool;
    if (mode == constant::DNSMode::kFakeIP) {
      cachefile::CacheFilePtr cache;
      if (storeFakeIP) cache = cachefile::CacheFile::Open(dir.File("cache" + std::to_string(newFileUse) + ".db"));
      pool = fakeip::Pool::New(netip::Prefix::Parse("198.18.0.0/15").value(), 1000, storeFakeIP, cache).value();
    }
    auto e = ds::ResolverEnhancer::NewEnhancer(true, mode, pool, nullptr, std::make_shared<fakeip::Skipper>(), 1, true);
    auto svc = std::make_shared<ds::Service>(ds::newHandler(dns::NewResolver(c), e));
    // A new address each time: the old server goes, its sockets with it.
    enginePort = testing::FreePort();
    ds::ReCreateServer(workers->At(0), "127.0.0.1:" + std::to_string(enginePort),
                       std::make_shared<adapter::inbound::ListenConfig>(), svc);
    if (!testing::WaitForPort(enginePort)) throw std::runtime_error("the DNS server did not start");
    while (ds::CurrentServer()->UDPAddr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// Made on first use and ended by main, before static destruction ends the
// server's own state.
Env* g_env = nullptr;
Env& env() {
  if (g_env == nullptr) g_env = new Env();
  return *g_env;
}

int Seconds() {
  const char* s = std::getenv("DNSPERF_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

// Runs dnsperf and reports its queries per second; lost queries fail the case.
void Perf(benchmark::State& state, uint16_t port, const std::string& file, bool once) {
  for (auto _ : state) {
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", file,
                                     "-l", std::to_string(Seconds()), "-c", "8", "-q", "256", "-T", "2", "-t", "5"};
    if (once) argv.insert(argv.end(), {"-n", "1"});
    auto r = testing::Run(argv, std::chrono::seconds(Seconds() + 60));
    if (r.status != 0) {
      state.SkipWithError(("dnsperf failed: " + r.err).c_str());
      return;
    }
    const auto at = r.out.find("Queries per second:");
    const auto lost = r.out.find("Queries lost:");
    if (at == std::string::npos) {
      state.SkipWithError(("no result from dnsperf: " + r.out).c_str());
      return;
    }
    const double qps = std::atof(r.out.c_str() + at + std::strlen("Queries per second:"));
    state.SetIterationTime(Seconds());
    state.counters["qps"] = qps;
    if (lost != std::string::npos) state.counters["lost"] = std::atof(r.out.c_str() + lost + std::strlen("Queries lost:"));
  }
}

void BM_Dnsmasq_Hit(benchmark::State& state) { Perf(state, env().dnsmasqPort, env().hitFile, false); }

void BM_Engine_CacheHit(benchmark::State& state) {
  env().StartEngine(constant::DNSMode::kRedirHost, false);
  Perf(state, env().enginePort, env().hitFile, false);
}

void BM_Engine_FakeIPHit(benchmark::State& state) {
  env().StartEngine(constant::DNSMode::kFakeIP, false);
  Perf(state, env().enginePort, env().hitFile, false);
}

void BM_Dnsmasq_NewNames(benchmark::State& state) { Perf(state, env().dnsmasqPort, env().NewNames(), true); }

void BM_Engine_FakeIPNewNames_Memory(benchmark::State& state) {
  env().StartEngine(constant::DNSMode::kFakeIP, false);
  Perf(state, env().enginePort, env().NewNames(), true);
}

void BM_Engine_FakeIPNewNames_StoreFakeIP(benchmark::State& state) {
  env().StartEngine(constant::DNSMode::kFakeIP, true);
  Perf(state, env().enginePort, env().NewNames(), true);
}

BENCHMARK(BM_Dnsmasq_Hit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Engine_CacheHit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Engine_FakeIPHit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Dnsmasq_NewNames)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Engine_FakeIPNewNames_Memory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Engine_FakeIPNewNames_StoreFakeIP)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_env;
  return 0;
}
