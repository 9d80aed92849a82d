// Relay throughput through the tunnel (record checks, rule walk, dial,
// connection log, tracker, relay) against the plain relay between the same
// sockets, with 1, 100 and 1000 connections at once. Each connection sends
// its share of the bytes to a sink that reads to the end; the time runs
// from the first connect to the last end, so connection set-up counts too.
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/testfakes.h"
#include "core/tunnel/tunnel.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace veltrane;

constexpr int64_t kTotalBytes = 256 << 20;  // per iteration, split over the connections
constexpr int64_t kMinPerConn = 256 << 10;

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void One() {
    std::lock_guard lk(mu);
    if (--left == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
};

asio::awaitable<void> Sink(net::ConnPtr c) {
  std::vector<uint8_t> b(64 << 10);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
  }
  c->Close();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, bool tunnel, netip::AddrPort sink) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto ex = (*c)->GetExecutor();
    if (tunnel) {
      auto m = std::make_shared<constant::Metadata>();
      m->Type = constant::Type::kSocks5;
      auto src = (*c)->RemoteAddr();
      m->SrcIP = src.IP();
      m->SrcPort = src.Port();
      m->DstIP = sink.addr;
      m->DstPort = sink.port;
      runtime::Spawn(ex, tunnel::DefaultTunnel()->HandleTCPConn(*c, std::move(m)), "bench tunnel");
    } else {
      auto plain = [](net::ConnPtr in, netip::AddrPort to) -> asio::awaitable<void> {
        auto out = co_await net::DialTCP(in->GetExecutor(), to);
        if (!out) {
          in->Close();
          co_return;
        }
        co_await net::Relay(in, *out);
      };
      runtime::Spawn(ex, plain(*c, sink), "bench relay");
    }
  }
}

asio::awaitable<void> Client(netip::AddrPort entry, int64_t bytes, Done* done) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await net::DialTCP(ex, entry);
  if (c) {
    std::vector<uint8_t> b(64 << 10, 'x');
    int64_t left = bytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(b.size())));
      auto w = co_await (*c)->Write(std::span<const uint8_t>(b.data(), n));
      if (w.ec) break;
      left -= static_cast<int64_t>(n);
    }
    (*c)->CloseWrite();
    auto r = co_await (*c)->Read(b);
    (void)r;
    (*c)->Close();
  }
  done->One();
}

// Two workers, a sink, an entry listener and the tunnel's tables: a rule
// sending everything to an outbound that dials loopback TCP.
struct Rig {
  runtime::Workers workers{2};
  std::shared_ptr<net::TcpListener> sink, tunnelEntry, plainEntry;
  std::shared_ptr<tunnel::testfakes::FakeProxy> out;

  Rig() {
    log::SetLevel(log::LogLevel::kWarning);
    workers.Start();
    auto picker = [this] { return workers.Next(); };
    const netip::AddrPort any{netip::IPAddr::V4(127, 0, 0, 1), 0};
    sink = *net::TcpListener::Listen(workers.At(0), any, picker);
    tunnelEntry = *net::TcpListener::Listen(workers.At(0), any, picker);
    plainEntry = *net::TcpListener::Listen(workers.At(1), any, picker);
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), sink->Addr().Port()};
    runtime::Spawn(workers.At(0), SinkLoop(sink));
    runtime::Spawn(workers.At(0), AcceptLoop(tunnelEntry, true, to));
    runtime::Spawn(workers.At(1), AcceptLoop(plainEntry, false, to));

    tunnel::OnRunning();
    tunnel::SetFindProcessMode(tunnel::FindProcessMode::kOff);
    out = std::make_shared<tunnel::testfakes::FakeProxy>("OUT", constant::AdapterType::kSocks5);
    out->dial = [](Context::Ptr, constant::MetadataPtr m) { return Dial(std::move(m)); };
    tunnel::UpdateProxies({{"DIRECT", out}, {"OUT", out}}, {});
    tunnel::UpdateRules({tunnel::testfakes::MatchAll("OUT")}, {}, {});
  }
  // The outbound's dial: loopback TCP wrapped with a chain, kept nowhere.
  static asio::awaitable<Result<constant::ConnPtr>> Dial(constant::MetadataPtr m) {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await net::DialTCP(ex, m->AddrPort());
    if (!c) co_return c.error();
    auto conn = std::make_shared<tunnel::testfakes::ChainedConn>(*c);
    conn->AppendToChains(*Get().out);
    co_return constant::ConnPtr(conn);
  }
  static asio::awaitable<void> SinkLoop(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), Sink(*c));
    }
  }
  static Rig& Get() {
    static auto* r = new Rig();
    return *r;
  }
};

void Run(benchmark::State& state, bool viaTunnel) {
  Rig& rig = Rig::Get();
  const int conns = static_cast<int>(state.range(0));
  const int64_t perConn = std::max(kMinPerConn, kTotalBytes / conns);
  const netip::AddrPort entry{netip::IPAddr::V4(127, 0, 0, 1),
                              (viaTunnel ? rig.tunnelEntry : rig.plainEntry)->Addr().Port()};
  auto& stats = tunnel::statistic::DefaultManager();
  const auto before = stats.Total();
  for (auto _ : state) {
    Done done;
    done.left = conns;
    for (int i = 0; i < conns; ++i) runtime::Spawn(rig.workers.Next(), Client(entry, perConn, &done));
    done.Wait();
    // The fake outbound keeps a copy of every record it was handed.
    std::lock_guard lk(rig.out->mu);
    rig.out->dialed.clear();
  }
  state.SetBytesProcessed(state.iterations() * perConn * conns);
  state.counters["conns"] = conns;
  if (viaTunnel) {
    // What the trackers counted per iteration: the bytes sent, once.
    const auto after = stats.Total();
    const double counted = static_cast<double>((after.first - before.first) + (after.second - before.second));
    state.counters["counted_MiB"] = counted / static_cast<double>(state.iterations()) / (1 << 20);
  }
}

void BM_PlainRelay(benchmark::State& state) { Run(state, false); }
void BM_Tunnel(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_PlainRelay)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
