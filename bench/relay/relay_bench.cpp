// Relay throughput between loopback TCP connections against the direct
// paths in the same run: kernel loopback with no relay at all, and a plain
// blocking copy loop in user space. The relay runs once with splice(2) and
// once on its buffered path. A second group reports the memory one idle
// relayed connection costs (resident set growth over many idle relays).
#include "bench/support/harness.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace veltrane;
using bench::Adopt;
using bench::RawPair;

constexpr size_t kChunk = 1 << 20;  // bytes read per iteration

// Keeps writing into fd until it fails.
std::thread Writer(int fd) {
  return std::thread([fd] {
    std::vector<char> b(256 << 10, 'w');
    for (;;) {
      if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
}

bool ReadChunk(int fd, std::vector<char>& b) {
  size_t got = 0;
  while (got < kChunk) {
    ssize_t n = recv(fd, b.data(), std::min(b.size(), kChunk - got), 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void Measure(benchmark::State& state, int in_fd, int out_fd) {
  std::thread w = Writer(in_fd);
  std::vector<char> b(256 << 10);
  for (auto _ : state) {
    if (!ReadChunk(out_fd, b)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
  shutdown(in_fd, SHUT_RDWR);
  shutdown(out_fd, SHUT_RDWR);
  w.join();
}

// Kernel loopback alone: writer and reader on one connection.
void BM_DirectLoopback(benchmark::State& state) {
  auto [a, b] = RawPair();
  Measure(state, a, b);
  close(a);
  close(b);
}
BENCHMARK(BM_DirectLoopback)->UseRealTime();

// Two connections joined by a blocking read/write loop with a 32 KiB buffer.
void BM_PlainCopyLoop(benchmark::State& state) {
  auto [a1, a2] = RawPair();
  auto [b1, b2] = RawPair();
  std::thread copier([from = a2, to = b1] {
    std::vector<char> buf(32 << 10);
    for (;;) {
      ssize_t n = recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t m = send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (m <= 0) return;
        off += m;
      }
    }
  });
  Measure(state, a1, b2);
  shutdown(a2, SHUT_RDWR);
  shutdown(b1, SHUT_RDWR);
  copier.join();
  for (int fd : {a1, a2, b1, b2}) close(fd);
}
BENCHMARK(BM_PlainCopyLoop)->UseRealTime();

// Forwards everything and may not be bypassed: the relay then copies
// through a pooled buffer instead of splicing.
class Opaque : public net::Conn {
 public:
  explicit Opaque(net::ConnPtr up) : up_(std::move(up)) {}
  asio::any_io_executor GetExecutor() const override { return up_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return up_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return up_->Write(b); }
  std::error_code Close() override { return up_->Close(); }
  net::Address LocalAddr() const override { return up_->LocalAddr(); }
  net::Address RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { up_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return up_; }

 private:
  net::ConnPtr up_;
};

// The relay between two connections on its own io thread; the left side is
// an inbound BufferedConn as the engine makes it.
void RelayBench(benchmark::State& state, bool splice) {
  auto [a1, a2] = RawPair();
  auto [b1, b2] = RawPair();
  asio::io_context io(1);
  auto left = net::NewBufferedConn(Adopt(io, a2));
  net::ConnPtr right = Adopt(io, b1);
  if (!splice) right = std::make_shared<Opaque>(right);
  std::atomic<bool> done{false};
  runtime::Spawn(io.get_executor(),
                 [](net::ConnPtr l, net::ConnPtr r, std::atomic<bool>* done) -> asio::awaitable<void> {
                   co_await net::Relay(l, r);
                   *done = true;
                 }(left, right, &done));
  std::thread t([&io] { io.run(); });
  Measure(state, a1, b2);
  t.join();
  if (!done) state.SkipWithError("relay did not end");
  close(a1);
  close(b2);
}

void BM_RelaySplice(benchmark::State& state) { RelayBench(state, true); }
BENCHMARK(BM_RelaySplice)->UseRealTime();
void BM_RelayBuffered(benchmark::State& state) { RelayBench(state, false); }
BENCHMARK(BM_RelayBuffered)->UseRealTime();

// Heap bytes in use: unlike the resident set, not blurred by memory that
// an earlier run freed and this one reuses.
size_t HeapBytes() {
  auto mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The resident set growth (and heap growth) of n idle relays, over what
// their sockets already cost; with traffic, each relay first carried one
// small message each way.
void IdleRelays(benchmark::State& state, bool traffic) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);  // poll must not stop it
    std::vector<std::pair<int, int>> peers;
    std::vector<std::pair<net::ConnPtr, net::ConnPtr>> sides;
    for (int i = 0; i < n; ++i) {
      auto [a1, a2] = RawPair();
      auto [b1, b2] = RawPair();
      peers.emplace_back(a1, b2);
      sides.emplace_back(net::NewBufferedConn(Adopt(io, a2)), Adopt(io, b1));
    }
    io.poll();
    malloc_trim(0);  // what earlier runs freed goes back, so it is not reused unseen
    size_t before = ResidentBytes();
    size_t heap_before = HeapBytes();
    std::atomic<int> ended{0};
    for (auto& [l, r] : sides) {
      runtime::Spawn(io.get_executor(),
                     [](net::ConnPtr l, net::ConnPtr r, std::atomic<int>* ended) -> asio::awaitable<void> {
                       co_await net::Relay(l, r);
                       ++*ended;
                     }(l, r, &ended));
    }
    io.poll();
    if (traffic) {
      char msg[64] = "hello";
      char got[64];
      for (auto& [a1, b2] : peers) {
        send(a1, msg, sizeof msg, 0);
        send(b2, msg, sizeof msg, 0);
      }
      for (int round = 0; round < 100; ++round) io.poll();
      for (auto& [a1, b2] : peers) {
        recv(b2, got, sizeof got, MSG_WAITALL);
        recv(a1, got, sizeof got, MSG_WAITALL);
      }
      io.poll();
    }
    size_t after = ResidentBytes();
    size_t heap_after = HeapBytes();
    state.counters["rss_per_relay"] = (static_cast<double>(after) - static_cast<double>(before)) / n;
    state.counters["heap_per_relay"] = (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / n;
    for (auto& [a1, b2] : peers) {
      shutdown(a1, SHUT_WR);
      shutdown(b2, SHUT_WR);
    }
    while (ended.load() < n) io.run_one();
    for (auto& [a1, b2] : peers) {
      close(a1);
      close(b2);
    }
  }
}

void BM_IdleRelayMemory(benchmark::State& state) { IdleRelays(state, false); }
BENCHMARK(BM_IdleRelayMemory)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_IdleRelayMemoryAfterTraffic(benchmark::State& state) { IdleRelays(state, true); }
BENCHMARK(BM_IdleRelayMemoryAfterTraffic)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
