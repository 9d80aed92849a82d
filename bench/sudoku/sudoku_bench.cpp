// Sudoku codec and stack throughput. BM_Encode and BM_Decode run the codec
// in memory on 64 KiB writes (hint-group codec or packed downlink, apart so
// each side's cost shows) and BM_Encode reports the wire bytes per payload
// byte; BM_Stack pushes 8 MiB one way through the
// client and server handshakes' record streams over a loopback TCP pair,
// BM_PlainTCP the same over the bare pair. Client and server share one
// thread, so the figures are the whole cost of both ends.
#include "bench/sudoku/bench_util.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/handshake.h"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>

namespace {

using namespace veltrane;
namespace sd = veltrane::sudoku;

sd::obfs::TablePtr Table(const char* type) { return *sd::obfs::NewTableWithCustom("bench key", type, ""); }

// range(0): 0 hint codec, 1 packed; range(1): padding percent (both bounds).
struct CodecCase {
  explicit CodecCase(const benchmark::State& state)
      : t(Table("prefer_entropy")), packed(state.range(0) != 0), pad(static_cast<int>(state.range(1))), in(65536),
        out(65536), wire(sd::obfs::SudokuPayloadBound(65536)), rng(1), penc(t, pad, pad, uint64_t{1}) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 31 + 7);
    threshold = sd::obfs::PickPaddingThreshold(rng, pad, pad);
  }
  // One write's wire bytes; the hint codec the way the connection writes,
  // into kept room.
  std::span<const uint8_t> Encode() {
    if (packed) {
      wire.clear();
      penc.Encode(wire, in);
      return wire;
    }
    return {wire.data(), sd::obfs::EncodeSudokuPayload(wire.data(), *t, rng, threshold, in)};
  }
  size_t Decode(std::span<const uint8_t> wire) {
    sd::obfs::PendingBuffer pending;
    if (packed) {
      sd::obfs::PackedDecoder dec(t);
      return dec.Decode(wire, out, pending);
    }
    sd::obfs::SudokuDecoder dec(t);
    return *dec.Decode(wire, out, pending);
  }
  sd::obfs::TablePtr t;
  bool packed;
  int pad;
  std::vector<uint8_t> in, out, wire;
  sd::obfs::SudokuRand rng;
  uint64_t threshold = 0;
  sd::obfs::PackedEncoder penc;
};

// 64 KiB writes encoded; the wire bytes per payload byte.
void BM_Encode(benchmark::State& state) {
  CodecCase c(state);
  size_t wireBytes = 0;
  for (auto _ : state) {
    auto wire = c.Encode();
    benchmark::DoNotOptimize(wire.data());
    wireBytes += wire.size();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.in.size()));
  state.counters["wire_per_byte"] = double(wireBytes) / double(state.iterations() * c.in.size());
}
BENCHMARK(BM_Encode)->ArgNames({"packed", "pad"})->ArgsProduct({{0, 1}, {0, 20, 100}});

// One 64 KiB write's wire bytes decoded; the rate counts payload bytes.
void BM_Decode(benchmark::State& state) {
  CodecCase c(state);
  auto w = c.Encode();
  const std::vector<uint8_t> wire(w.begin(), w.end());
  for (auto _ : state) {
    size_t n = c.Decode(wire);
    if (n != c.in.size()) {
      state.SkipWithError("short decode");
      break;
    }
    benchmark::DoNotOptimize(c.out.data());
  }
  if (c.out != c.in) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.in.size()));
}
BENCHMARK(BM_Decode)->ArgNames({"packed", "pad"})->ArgsProduct({{0, 1}, {0, 20, 100}});

constexpr size_t kTransfer = 8 << 20;

// The stack transfers kTransfer bytes one way.
asio::awaitable<bool> Pump(net::ConnPtr w, net::ConnPtr r) { return sd::bench::Pump(std::move(w), std::move(r), kTransfer); }

struct Stack {
  net::ConnPtr client, server;
};

asio::awaitable<Stack> Connect(net::ConnPtr c, net::ConnPtr s, sd::ProtocolConfig ccfg, sd::ProtocolConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  Stack out;
  bool done = false;
  auto srv = [](net::ConnPtr s, sd::ProtocolConfig cfg, Stack& out, bool& done) -> asio::awaitable<void> {
    auto r = co_await sd::ServerHandshake(s, cfg);
    out.server = r.Conn;
    done = true;
  };
  asio::co_spawn(ex, srv(s, cfg, out, done), asio::detached);
  auto rec = co_await sd::ClientHandshake(c, ccfg);
  if (rec) out.client = *rec;
  auto isDone = [&done] { return done; };
  (void)co_await testing::Eventually(isDone, std::chrono::seconds(10));
  co_return out;
}

// range(0): 0 hint-codec downlink, 1 packed; range(1): padding percent;
// range(2): 0 uplink (hint codec both ways), 1 downlink direction.
void BM_Stack(benchmark::State& state) {
  asio::io_context io;
  sd::ProtocolConfig cfg;
  cfg.Key = "bench key";
  cfg.Table = Table("prefer_entropy");
  cfg.EnablePureDownlink = state.range(0) == 0;
  cfg.PaddingMin = cfg.PaddingMax = static_cast<int>(state.range(1));
  cfg.DisableHTTPMask = true;
  cfg.ServerAddress = "b:1";
  for (auto _ : state) {
    state.PauseTiming();
    auto tcp = testing::MakeTcpPair(io);
    auto st = testing::RunCo(io, Connect(tcp.client, tcp.server, cfg, cfg));
    state.ResumeTiming();
    if (!st.client || !st.server) {
      state.SkipWithError("handshake failed");
      break;
    }
    bool ok = state.range(2) == 0 ? testing::RunCo(io, Pump(st.client, st.server))
                                  : testing::RunCo(io, Pump(st.server, st.client));
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    st.client->Close();
    st.server->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_Stack)
    ->ArgNames({"packed", "pad", "down"})
    ->Args({0, 0, 0})
    ->Args({0, 20, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto tcp = testing::MakeTcpPair(io);
    state.ResumeTiming();
    if (!testing::RunCo(io, Pump(tcp.client, tcp.server))) {
      state.SkipWithError("transfer failed");
      break;
    }
    tcp.client->Close();
    tcp.server->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

// Handshakes per second with 1 and 8 candidate tables on the server.
void BM_Handshakes(benchmark::State& state) {
  asio::io_context io;
  sd::ProtocolConfig client, server;
  std::vector<std::string> pats;
  const char* all[] = {"xpxvvpvv", "vvpxxpvv", "pxvvxpvv", "vxpvxpvv", "xvpvpvxv", "vvxpvxpv", "pvxvvxvp", "xvvpxvpv"};
  if (state.range(0) == 8) pats.assign(std::begin(all), std::end(all));
  auto ct = sd::NewTablesWithCustomPatterns("bench key", "prefer_entropy", "", pats);
  for (auto* c : {&client, &server}) {
    c->Key = "bench key";
    c->DisableHTTPMask = true;
    c->ServerAddress = "b:1";
    if (ct->size() == 1) {
      c->Table = ct->front();
    } else {
      c->Tables = *ct;
    }
  }
  // The client always uses the last table, so the probe walks them all.
  if (ct->size() > 1) {
    client.Tables.clear();
    client.Table = ct->back();
  }
  for (auto _ : state) {
    auto tcp = testing::MakeTcpPair(io);
    auto st = testing::RunCo(io, Connect(tcp.client, tcp.server, client, server));
    if (!st.client || !st.server) {
      state.SkipWithError("handshake failed");
      break;
    }
    st.client->Close();
    st.server->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshakes)->ArgName("tables")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
