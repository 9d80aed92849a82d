// Costs on the datagram and framing paths, each against the direct path in
// the same run:
// - MaskWebSocket against a byte-at-a-time loop, across payload sizes;
// - UDP WaitReadFrom against a bare recvfrom(2) loop and against ReadFrom
//   into the caller's area, with the allocations per datagram;
// - a read through the deadline wrapper with no deadline set against a read
//   of the wrapped connection itself, and with a deadline set (emulated).
// Allocations are counted in operator new and aligned_alloc (which Asio's
// coroutine frames come from); the pool's own blocks come from calloc and
// are reused once warm.
#include "bench/support/alloc_count.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/websocket.h"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// Aligned operator new and Asio's frame allocator end up here.
extern "C" void* aligned_alloc(size_t align, size_t size) {
  veltrane::bench::AllocCounter().fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
  return p;
}

namespace {

using namespace veltrane;

void ReportAllocs(benchmark::State& state, int64_t allocs, int64_t ops, const char* name) {
  state.counters[name] = benchmark::Counter(ops ? static_cast<double>(allocs) / static_cast<double>(ops) : 0);
}

// ---- WebSocket masking ----

uint32_t MaskBytewise(uint32_t key, std::span<uint8_t> b) {
  for (auto& x : b) {
    x ^= static_cast<uint8_t>(key);
    key = key >> 8 | key << 24;
  }
  return key;
}

void BM_MaskWebSocket(benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<size_t>(state.range(0)), 0x5a);
  uint32_t key = 0x3d21fa37;
  for (auto _ : state) {
    key = net::MaskWebSocket(key, b);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskWebSocket)->Arg(16)->Arg(125)->Arg(1500)->Arg(16384)->Arg(65536);

void BM_MaskBytewise(benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<size_t>(state.range(0)), 0x5a);
  uint32_t key = 0x3d21fa37;
  for (auto _ : state) {
    key = MaskBytewise(key, b);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskBytewise)->Arg(16)->Arg(1500)->Arg(65536);

// ---- UDP reads ----

constexpr int kBatch = 32;
constexpr size_t kDatagram = 64;

class Sender {
 public:
  explicit Sender(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { close(fd_); }
  void Batch() {
    char b[kDatagram] = {};
    for (int i = 0; i < kBatch; ++i) sendto(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::shared_ptr<net::UdpConn> Receiver(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!r) std::abort();
  int size = 4 << 20;
  setsockopt((*r)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return *r;
}

enum class UdpPath { kWaitReadFrom, kReadFrom };

// One datagram; the pooled buffer goes back when d leaves scope.
asio::awaitable<size_t> ReadOne(net::UdpConn& rx, UdpPath path, std::span<uint8_t> area) {
  if (path == UdpPath::kWaitReadFrom) {
    auto d = co_await rx.WaitReadFrom();
    co_return d.payload.Len();
  }
  auto r = co_await rx.ReadFrom(area);
  co_return r.n;
}

asio::awaitable<void> UdpLoop(benchmark::State& state, std::shared_ptr<net::UdpConn> rx, Sender* tx, UdpPath path) {
  uint8_t area[2048];
  // Warm the pool and Asio's frame cache.
  tx->Batch();
  for (int i = 0; i < kBatch; ++i) co_await ReadOne(*rx, path, area);
  int64_t allocs = 0, datagrams = 0;
  for (auto _ : state) {
    tx->Batch();
    int64_t before = veltrane::bench::AllocCount();
    for (int i = 0; i < kBatch; ++i) {
      auto n = co_await ReadOne(*rx, path, area);
      benchmark::DoNotOptimize(n);
    }
    allocs += veltrane::bench::AllocCount() - before;
    datagrams += kBatch;
  }
  state.SetItemsProcessed(datagrams);
  ReportAllocs(state, allocs, datagrams, "allocs/datagram");
}

void RunUdp(benchmark::State& state, UdpPath path) {
  asio::io_context io;
  auto rx = Receiver(io);
  Sender tx(rx->LocalAddr().Port());
  asio::co_spawn(io, UdpLoop(state, rx, &tx, path), asio::detached);
  io.run();
}

void BM_UdpWaitReadFrom(benchmark::State& state) { RunUdp(state, UdpPath::kWaitReadFrom); }
BENCHMARK(BM_UdpWaitReadFrom)->UseRealTime();

void BM_UdpReadFromArea(benchmark::State& state) { RunUdp(state, UdpPath::kReadFrom); }
BENCHMARK(BM_UdpReadFromArea)->UseRealTime();

// The floor: recvfrom(2) into a stack buffer, no coroutine, no pool.
void BM_UdpRawRecvfrom(benchmark::State& state) {
  asio::io_context io;
  auto rx = Receiver(io);
  Sender tx(rx->LocalAddr().Port());
  int fd = rx->NativeHandle();
  uint8_t b[buf::PacketBufferSize];
  int64_t datagrams = 0;
  for (auto _ : state) {
    tx.Batch();
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      benchmark::DoNotOptimize(recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&ss), &len));
    }
    datagrams += kBatch;
  }
  state.SetItemsProcessed(datagrams);
}
BENCHMARK(BM_UdpRawRecvfrom)->UseRealTime();

// ---- Deadline wrapper ----

// A stream that always has bytes: reads return at once, without a copy.
class EndlessConn : public net::Conn {
 public:
  explicit EndlessConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::any_io_executor ex_;
};

enum class Wrap { kNone, kNoDeadline, kDeadline };

asio::awaitable<void> ReadLoop(benchmark::State& state, net::ConnPtr c) {
  uint8_t b[512];
  for (int i = 0; i < 16; ++i) co_await c->Read(b);
  int64_t allocs = 0, reads = 0;
  for (auto _ : state) {
    int64_t before = veltrane::bench::AllocCount();
    auto r = co_await c->Read(b);
    benchmark::DoNotOptimize(r.n);
    allocs += veltrane::bench::AllocCount() - before;
    ++reads;
  }
  state.SetItemsProcessed(reads);
  ReportAllocs(state, allocs, reads, "allocs/read");
}

void BM_StreamRead(benchmark::State& state) {
  auto wrap = static_cast<Wrap>(state.range(0));
  asio::io_context io;
  net::ConnPtr c = std::make_shared<EndlessConn>(io.get_executor());
  if (wrap != Wrap::kNone) c = net::deadline::NewConn(c);
  if (wrap == Wrap::kDeadline) c->SetReadDeadline(net::Clock::now() + std::chrono::hours(1));
  asio::co_spawn(io, ReadLoop(state, c), asio::detached);
  io.run();
  state.SetLabel(wrap == Wrap::kNone ? "direct" : wrap == Wrap::kNoDeadline ? "wrapper, no deadline"
                                                                           : "wrapper, deadline set");
}
BENCHMARK(BM_StreamRead)
    ->Arg(static_cast<int>(Wrap::kNone))
    ->Arg(static_cast<int>(Wrap::kNoDeadline))
    ->Arg(static_cast<int>(Wrap::kDeadline));

}  // namespace

BENCHMARK_MAIN();
