// Per-packet and per-event cost of every controller, and its allocations
// once warmed up (counted in operator new):
// - BM_Sent: ns per OnPacketSent (with the pacing question the send path
//   asks before it);
// - BM_Event: ns per acknowledgement frame (two packets acknowledged, one in
//   64 frames with a loss), through the interface's per-frame calls.
// BM_ClockOnly is the timer's own share of each figure.
// The sender keeps 256 packets in flight, so the samplers' queues wrap many
// times over the million packets of a run.
#include "bench/support/alloc_count.h"
#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

using namespace veltrane;
namespace v1 = transport::tuic::congestion;
namespace v2 = transport::tuic::congestion_v2;

std::unique_ptr<quic::CongestionControl> Make(int kind) {
  switch (kind) {
    case 0: return std::make_unique<v1::CubicSender>(false, 1252, 32 * 1280);
    case 1: return std::make_unique<v1::CubicSender>(true, 1252, 32 * 1280);
    case 2: return std::make_unique<v1::BbrSender>(1252, 32 * 1280, 12800000);
    case 3: return std::make_unique<v2::BbrSender>(1252, 32 * 1252, 20000 * 1252, "standard");
    case 4: return std::make_unique<v2::BbrSender>(1252, 32 * 1252, 20000 * 1252, "conservative");
    default: return std::make_unique<v2::BrutalSender>(100'000'000);
  }
}
const char* kNames[] = {"cubic", "new_reno", "bbr_v1", "bbr", "bbr_conservative", "brutal"};

// Packet numbers in flight, in a fixed ring so that the harness itself
// allocates nothing.
struct Flight {
  std::array<quic::PacketNumber, 1024> ring{};
  size_t head = 0, len = 0;
  void push_back(quic::PacketNumber n) { ring[(head + len++) % ring.size()] = n; }
  quic::PacketNumber pop_front() {
    quic::PacketNumber n = ring[head];
    head = (head + 1) % ring.size();
    --len;
    return n;
  }
  size_t size() const { return len; }
};

// A connection in steady state: 256 packets in flight, one frame per two
// packets sent, 0.1 ms between packets.
struct Conn {
  std::unique_ptr<quic::CongestionControl> cc;
  quic::RTTStats rtt{50'000'000, 50'000'000, 50'000'000};
  quic::Time now = 1'000'000'000;
  quic::PacketNumber pn = 0;
  quic::ByteCount in_flight = 0;
  Flight flight;
  std::vector<quic::AckedPacketInfo> acked;
  std::vector<quic::LostPacketInfo> lost;
  uint64_t frames = 0;
  bool ex;

  explicit Conn(int kind) : cc(Make(kind)) {
    cc->SetRTTStatsProvider(&rtt);
    ex = cc->HasCongestionEventEx();
    acked.reserve(4);
    lost.reserve(4);
  }
  void Send() {
    now += 100'000;
    in_flight += 1252;
    benchmark::DoNotOptimize(cc->HasPacingBudget(now));
    cc->OnPacketSent(now, in_flight, ++pn, 1252, true);
    flight.push_back(pn);
  }
  void Frame() {
    acked.clear();
    lost.clear();
    quic::ByteCount prior = in_flight;
    bool lose = ++frames % 64 == 0;
    for (int i = 0; i < 2; ++i) {
      quic::PacketNumber n = flight.pop_front();
      in_flight -= 1252;
      if (lose && i == 0) {
        lost.push_back({n, 1252});
      } else {
        acked.push_back({n, 1252, 0});
      }
    }
    quic::DeliverAckFrame(*cc, prior, now, acked.back().packet_number, true, false, acked, lost, ex);
  }
  void Warm() {
    for (int i = 0; i < 256; ++i) Send();
    for (int i = 0; i < 200000; ++i) {
      Send();
      Send();
      Frame();
    }
    // The deepest flight BM_Sent reaches, so that the queues have grown.
    while (flight.size() <= 512) Send();
    while (flight.size() > 256) Frame();
  }
};

using Clock = std::chrono::steady_clock;

// Manual time: only the measured call is timed, not the traffic around it.
void BM_Sent(benchmark::State& state) {
  Conn c(static_cast<int>(state.range(0)));
  c.Warm();
  int64_t before = veltrane::bench::AllocCount();
  int64_t ops = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.Send();
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++ops;
    if (c.flight.size() > 512) {
      while (c.flight.size() > 256) c.Frame();
    }
  }
  double allocs = static_cast<double>(veltrane::bench::AllocCount() - before) / static_cast<double>(ops);
  state.counters["allocs/packet"] = benchmark::Counter(allocs);
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Event(benchmark::State& state) {
  Conn c(static_cast<int>(state.range(0)));
  c.Warm();
  int64_t before = veltrane::bench::AllocCount();
  int64_t ops = 0;
  for (auto _ : state) {
    c.Send();
    c.Send();
    auto t0 = Clock::now();
    c.Frame();
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++ops;
  }
  double allocs = static_cast<double>(veltrane::bench::AllocCount() - before) / static_cast<double>(ops);
  state.counters["allocs/event"] = benchmark::Counter(allocs);
  state.SetLabel(kNames[state.range(0)]);
}

// The two clock reads around an empty region: subtract from the figures above.
void BM_ClockOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

BENCHMARK(BM_ClockOnly)->Iterations(1'000'000)->UseManualTime();
BENCHMARK(BM_Sent)->DenseRange(0, 5)->Iterations(1'000'000)->UseManualTime();
BENCHMARK(BM_Event)->DenseRange(0, 5)->Iterations(500'000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
