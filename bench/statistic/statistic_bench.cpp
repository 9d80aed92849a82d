// Relay throughput between loopback TCP connections with the outbound side
// tracked (counted into its record and the manager's totals) against the
// same relay untracked, on the splice path (the tracker is bypassed and its
// counters fed by the copy) and on the buffered path (every read and write
// goes through the tracker). A second group shows the counters' cost when
// several workers count into one manager at once.
#include "bench/support/harness.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/test_conns.h"
#include "core/tunnel/statistic/tracker.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace veltrane;
using bench::Adopt;
using bench::RawPair;
using tunnel::statistic::Manager;

constexpr size_t kChunk = 1 << 20;  // bytes read per iteration

// Forwards everything and may not be bypassed, so the relay copies through
// a buffer and every byte passes the wrappers above it.
class Opaque : public net::WrapperConn {
 public:
  explicit Opaque(net::ConnPtr up) : WrapperConnT(std::move(up)) {}
};

enum class Path { kSplice, kBuffered };

// The client writes into a1; the relay carries a2 -> b1; the sink reads b2.
void Relay(benchmark::State& state, Path path, bool tracked) {
  auto [a1, a2] = RawPair();
  auto [b1, b2] = RawPair();
  asio::io_context io(1);
  Manager manager(static_cast<int32_t>(getpid()));
  auto left = net::NewBufferedConn(Adopt(io, a2));
  net::ConnPtr right = Adopt(io, b1);
  if (path == Path::kBuffered) right = std::make_shared<Opaque>(right);
  std::shared_ptr<tunnel::statistic::tcpTracker> tracker;
  if (tracked) {
    auto proxied = std::make_shared<tunnel::statistic::testconn::ProxiedConn>(right);
    auto m = std::make_shared<constant::Metadata>();
    tracker = tunnel::statistic::NewTCPTracker(proxied, &manager, m, nullptr, 0, 0, true);
    right = tracker;
  }
  std::atomic<bool> done{false};
  runtime::Spawn(io.get_executor(),
                 [](net::ConnPtr l, net::ConnPtr r, std::atomic<bool>* done) -> asio::awaitable<void> {
                   co_await net::Relay(l, r);
                   *done = true;
                 }(left, right, &done));
  std::thread io_thread([&io] { io.run(); });
  std::thread writer([fd = a1] {
    std::vector<char> b(256 << 10, 'w');
    while (send(fd, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::vector<char> b(256 << 10);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kChunk) {
      ssize_t n = recv(b2, b.data(), std::min(b.size(), kChunk - got), 0);
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
  shutdown(a1, SHUT_RDWR);
  shutdown(b2, SHUT_RDWR);
  writer.join();
  io_thread.join();
  if (!done) state.SkipWithError("relay did not end");
  if (tracked) {
    // The counts must have kept up, bypassed or not.
    const auto up = tracker->Info()->UploadTotal.Load();
    if (up < static_cast<int64_t>(state.iterations() * kChunk)) state.SkipWithError("tracker missed bytes");
    state.counters["tracked_MiB"] = static_cast<double>(up) / (1 << 20);
  }
  close(a1);
  close(b2);
}

void BM_RelaySpliceUntracked(benchmark::State& state) { Relay(state, Path::kSplice, false); }
void BM_RelaySpliceTracked(benchmark::State& state) { Relay(state, Path::kSplice, true); }
void BM_RelayBufferedUntracked(benchmark::State& state) { Relay(state, Path::kBuffered, false); }
void BM_RelayBufferedTracked(benchmark::State& state) { Relay(state, Path::kBuffered, true); }
BENCHMARK(BM_RelaySpliceUntracked)->UseRealTime();
BENCHMARK(BM_RelaySpliceTracked)->UseRealTime();
BENCHMARK(BM_RelayBufferedUntracked)->UseRealTime();
BENCHMARK(BM_RelayBufferedTracked)->UseRealTime();

// One count as a relay makes it for each read or write: the tracker's own
// total and the manager's, from every thread into the same manager.
Manager& SharedManager() {
  static Manager m(static_cast<int32_t>(getpid()));
  return m;
}

void BM_CountIntoManager(benchmark::State& state) {
  atomic::Int64 own;
  tunnel::statistic::DirectionCounter counter(&own, &SharedManager(), (state.thread_index() % 2) == 0);
  for (auto _ : state) {
    counter.Count(16384);
  }
  benchmark::DoNotOptimize(own.Load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountIntoManager)->ThreadRange(1, 4)->UseRealTime();

// The same without the manager: the floor set by the tracker's own add.
void BM_CountOwnOnly(benchmark::State& state) {
  atomic::Int64 own;
  tunnel::statistic::DirectionCounter counter(&own, nullptr, true);
  for (auto _ : state) {
    counter.Count(16384);
  }
  benchmark::DoNotOptimize(own.Load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOwnOnly)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
