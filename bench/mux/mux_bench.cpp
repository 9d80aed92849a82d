// Multiplexed streams against the plain TCP relay in the same run. Each
// flow is writer -> TCP -> relay -> X -> relay -> TCP -> reader, with X a
// plain TCP connection (the relay's own case) or a stream of one mux
// session; 1 and 100 flows at once, the writers on one io thread and the
// readers on another. BM_MuxPaired alternates the two in one run and gives
// their ratio. A second group is the stream-open rate against TCP connects.
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/mux/server.h"

#include "bench/support/flows.h"
#include "bench/support/goals.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace {

using namespace veltrane;
using bench::Loop;

// Each write of a flow's writer.
constexpr size_t kWrite = 64 << 10;
namespace mux = transport::mux;

constexpr size_t kPerIteration = 64 << 20;  // bytes over all flows

// A loopback TCP pair with its ends on two io_contexts.
std::pair<net::ConnPtr, net::ConnPtr> Pair(asio::io_context& a, asio::io_context& b) {
  asio::ip::tcp::acceptor acc(b, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(a);
  c.connect(acc.local_endpoint());
  auto s = acc.accept();
  c.set_option(asio::ip::tcp::no_delay(true));
  s.set_option(asio::ip::tcp::no_delay(true));
  return {std::make_shared<net::TcpConn>(std::move(c)), std::make_shared<net::TcpConn>(std::move(s))};
}

asio::awaitable<void> RelayTask(net::ConnPtr a, net::ConnPtr b) { co_await net::Relay(a, b); }

struct Flow {
  net::ConnPtr writer, reader;
};

// What a round moves: kPerIteration as evenly as n flows can share it.
size_t RoundBytes(size_t n) { return kPerIteration / n * n; }

// One round: kPerIteration bytes spread over the flows. Returns its
// seconds and its tail: the share of the round that the last flow went on
// after the first had ended (flows that run unevenly, e.g. held back by
// their windows, show there).
std::pair<double, double> Round(Loop& wl, Loop& rl, const std::vector<Flow>& flows) {
  const size_t per = kPerIteration / flows.size();
  std::vector<std::chrono::steady_clock::time_point> ends(flows.size());
  std::latch done(static_cast<std::ptrdiff_t>(2 * flows.size()));
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < flows.size(); ++i) {
    asio::co_spawn(wl.io, bench::WriteN(flows[i].writer, per, &done, kWrite), asio::detached);
    asio::co_spawn(rl.io, bench::ReadN(flows[i].reader, per, &done, &ends[i]), asio::detached);
  }
  done.wait();
  const auto [first, last] = std::minmax_element(ends.begin(), ends.end());
  const double secs = std::chrono::duration<double>(*last - start).count();
  return {secs, std::chrono::duration<double>(*last - *first).count() / std::max(secs, 1e-9)};
}

// Writes and reads kPerIteration bytes spread over the flows, each
// iteration, and reports the throughput of all flows together.
// One round goes before the timing: the first fills the socket buffers and
// the windows, and takes the memory both kinds keep.
// The counter "tail" is Round's, averaged over the rounds.
void Drive(benchmark::State& state, Loop& wl, Loop& rl, const std::vector<Flow>& flows) {
  double tails = 0;
  Round(wl, rl, flows);
  for (auto _ : state) tails += Round(wl, rl, flows).second;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(RoundBytes(flows.size())));
  if (flows.size() > 1) state.counters["tail"] = tails / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// Plain: writer -> TCP -> relay -> TCP -> relay -> TCP -> reader.
struct PlainFlows {
  PlainFlows(Loop& wl, Loop& rl, int n) {
    for (int i = 0; i < n; ++i) {
      auto [w, a] = Pair(wl.io, wl.io);
      auto [x1, x2] = Pair(wl.io, rl.io);
      auto [b, r] = Pair(rl.io, rl.io);
      asio::co_spawn(wl.io, RelayTask(a, x1), asio::detached);
      asio::co_spawn(rl.io, RelayTask(x2, b), asio::detached);
      flows.push_back({w, r});
      keep.insert(keep.end(), {a, x1, x2, b});
    }
  }
  ~PlainFlows() {
    for (auto& f : flows) {
      f.writer->Close();
      f.reader->Close();
    }
  }
  std::vector<Flow> flows;
  std::vector<net::ConnPtr> keep;
};

void BM_PlainRelay(benchmark::State& state) {
  Loop wl, rl;
  PlainFlows plain(wl, rl, static_cast<int>(state.range(0)));
  Drive(state, wl, rl, plain.flows);
}
BENCHMARK(BM_PlainRelay)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> ServeOne(net::ConnPtr stream, net::ConnPtr to) {
  auto req = co_await mux::ReadStreamRequest(*stream);
  if (!req) co_return;
  co_await mux::WriteStatus(*stream, {});
  co_await net::Relay(stream, to);
}

asio::awaitable<void> AcceptInto(mux::SessionPtr s, std::vector<net::ConnPtr>* targets) {
  for (size_t i = 0; i < targets->size(); ++i) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    asio::co_spawn(s->GetExecutor(), ServeOne(*c, (*targets)[i]), asio::detached);
  }
}

template <typename T>
asio::awaitable<std::optional<T>> Boxed(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs a on io and waits for its value here.
template <typename T>
T Await(asio::io_context& io, asio::awaitable<T> a) {
  std::promise<std::optional<T>> p;
  auto f = p.get_future();
  asio::co_spawn(io, Boxed(std::move(a)), [&p](std::exception_ptr, std::optional<T> v) { p.set_value(std::move(v)); });
  return std::move(*f.get());
}

// Mux: writer -> TCP -> relay -> stream of one session -> relay -> TCP -> reader.
struct MuxFlows {
  MuxFlows(Loop& wl, Loop& rl, mux::Protocol protocol, uint8_t smux_version, int n) {
    auto [sc, ss] = Pair(wl.io, rl.io);
    mux::SessionConfig cfg;
    cfg.protocol = protocol;
    cfg.smux_version = smux_version;
    client = mux::Session::Client(sc, cfg);
    auto s = Await(rl.io, mux::Session::Server(ss, {}));
    if (!s) {
      error = s.error().Message();
      return;
    }
    server = *s;
    std::vector<std::pair<net::ConnPtr, net::ConnPtr>> fronts;
    for (int i = 0; i < n; ++i) {
      auto [w, a] = Pair(wl.io, wl.io);
      auto [b, r] = Pair(rl.io, rl.io);
      targets.push_back(b);
      fronts.push_back({w, a});
      flows.push_back({w, r});
    }
    asio::co_spawn(rl.io, AcceptInto(server, &targets), asio::detached);
    auto dest = transport::socks5::AddrFromName("bench.test", 1);
    for (auto& [w, a] : fronts) {
      auto raw = Await(wl.io, client->Open());
      if (!raw) {
        error = "open failed";
        return;
      }
      auto st = mux::NewClientStream(*raw, 0, *dest);
      asio::co_spawn(wl.io, RelayTask(a, st), asio::detached);
    }
  }
  ~MuxFlows() {
    client->Close();
    if (server) server->Close();
  }
  mux::SessionPtr client, server;
  std::vector<Flow> flows;
  std::vector<net::ConnPtr> targets;
  std::string error;
};

void MuxRelay(benchmark::State& state, mux::Protocol protocol, uint8_t smux_version, int n) {
  Loop wl, rl;
  MuxFlows m(wl, rl, protocol, smux_version, n);
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  Drive(state, wl, rl, m.flows);
}

// protocol 0 is smux version 1.
void BM_MuxRelay(benchmark::State& state) {
  MuxRelay(state, static_cast<mux::Protocol>(state.range(0)), 1, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_MuxRelay)
    ->ArgNames({"protocol", "streams"})
    ->ArgsProduct({{0, 1, 2}, {1, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SmuxV2Relay(benchmark::State& state) {
  MuxRelay(state, mux::Protocol::Smux, 2, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SmuxV2Relay)->ArgName("streams")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The goal's ratio, paired: each iteration runs a round of the plain relay
// and one of the mux on the same two io threads, one after the other, so
// that what else the machine does moves both alike. Counter "ratio" is the
// mux's throughput over the plain relay's, both summed over all rounds;
// protocol 3 is smux version 2.
void BM_MuxPaired(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Loop wl, rl;
  PlainFlows plain(wl, rl, n);
  MuxFlows m(wl, rl, p == 3 ? mux::Protocol::Smux : static_cast<mux::Protocol>(p), p == 3 ? 2 : 1, n);
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  Round(wl, rl, plain.flows);
  Round(wl, rl, m.flows);
  // Seconds, and CPU seconds of the writers' and the readers' thread.
  struct Spent {
    double s = 0, w = 0, r = 0;
  } plain_t, mux_t;
  auto timed = [&](Spent& t, const std::vector<Flow>& flows) {
    const double w0 = wl.CpuSeconds(), r0 = rl.CpuSeconds();
    t.s += Round(wl, rl, flows).first;
    t.w += wl.CpuSeconds() - w0;
    t.r += rl.CpuSeconds() - r0;
  };
  for (auto _ : state) {
    timed(plain_t, plain.flows);
    timed(mux_t, m.flows);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(RoundBytes(plain.flows.size()));
  state.counters["plain_MBps"] = bytes / std::max(plain_t.s, 1e-9) / 1e6;
  state.counters["mux_MBps"] = bytes / std::max(mux_t.s, 1e-9) / 1e6;
  state.counters["ratio"] = plain_t.s / std::max(mux_t.s, 1e-9);
  // The share of the rounds each thread was running: under 1 on both, the
  // flows waited on something other than CPU.
  const auto busy = [](double cpu, double secs) { return cpu / std::max(secs, 1e-9); };
  state.counters["plain_busy_w"] = busy(plain_t.w, plain_t.s);
  state.counters["plain_busy_r"] = busy(plain_t.r, plain_t.s);
  state.counters["mux_busy_w"] = busy(mux_t.w, mux_t.s);
  state.counters["mux_busy_r"] = busy(mux_t.r, mux_t.s);
  // The ratio if both ran as fast as their busier thread's CPU allows.
  state.counters["cpu_ratio"] = std::max(plain_t.w, plain_t.r) / std::max({mux_t.w, mux_t.r, 1e-9});
}
BENCHMARK(BM_MuxPaired)
    ->ArgNames({"protocol", "streams"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Stream opens: request, status and one byte back, against TCP connects
// with one byte back.
asio::awaitable<void> AnswerOne(net::ConnPtr c) {
  auto req = co_await mux::ReadStreamRequest(*c);
  if (!req) co_return;
  co_await mux::WriteStatus(*c, {});
  const uint8_t one[] = {1};
  co_await c->Write(one);
  c->CloseWrite();
}

asio::awaitable<void> AcceptForever(mux::SessionPtr s) {
  for (;;) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    asio::co_spawn(s->GetExecutor(), AnswerOne(*c), asio::detached);
  }
}

asio::awaitable<int> OpenRound(mux::SessionPtr s, int n) {
  auto dest = transport::socks5::AddrFromName("bench.test", 1);
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto raw = co_await s->Open();
    if (!raw) break;
    auto st = mux::NewClientStream(*raw, 0, *dest);
    uint8_t b[1];
    auto w = co_await st->Write(b);
    auto r = co_await st->Read(b);
    ok += !w.ec && r.n == 1;
    st->Close();
  }
  co_return ok;
}

void BM_MuxStreamOpen(benchmark::State& state) {
  Loop wl, rl;
  auto [sc, ss] = Pair(wl.io, rl.io);
  mux::SessionConfig cfg;
  cfg.protocol = static_cast<mux::Protocol>(state.range(0));
  auto client = mux::Session::Client(sc, cfg);
  auto server = Await(rl.io, mux::Session::Server(ss, {}));
  if (!server) return;
  asio::co_spawn(rl.io, AcceptForever(*server), asio::detached);
  for (auto _ : state) {
    if (Await(wl.io, OpenRound(client, 100)) != 100) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  client->Close();
  (*server)->Close();
}
BENCHMARK(BM_MuxStreamOpen)->ArgName("protocol")->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

asio::awaitable<int> ConnectRound(asio::ip::tcp::endpoint ep, int n) {
  auto ex = co_await asio::this_coro::executor;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    uint8_t b[1] = {0};
    co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_read(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    ok += !ec;
  }
  co_return ok;
}

asio::awaitable<void> EchoOneByte(asio::ip::tcp::socket s) {
  uint8_t b[1];
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpAcceptLoop(asio::ip::tcp::acceptor* acc) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), EchoOneByte(std::move(s)), asio::detached);
  }
}

void BM_TcpConnect(benchmark::State& state) {
  Loop wl, rl;
  asio::ip::tcp::acceptor acc(rl.io, {asio::ip::make_address("127.0.0.1"), 0});
  auto ep = acc.local_endpoint();
  asio::co_spawn(rl.io, TcpAcceptLoop(&acc), asio::detached);
  for (auto _ : state) {
    if (Await(wl.io, ConnectRound(ep, 100)) != 100) state.SkipWithError("connect failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // The acceptor goes before the loop that runs it: close it there first.
  std::promise<void> closed;
  asio::post(rl.io, [&acc, &closed] {
    boost::system::error_code ec;
    acc.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}
BENCHMARK(BM_TcpConnect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The paired ratios' goals: one stream at 0.8 of the plain relay, 100 at 0.7.
int main(int argc, char** argv) {
  std::vector<veltrane::bench::Goal> goals;
  const char* names[] = {"smux", "yamux", "h2mux", "smux v2"};
  for (int p = 0; p < 4; ++p) {
    for (int n : {1, 100}) {
      const std::string row = "BM_MuxPaired/protocol:" + std::to_string(p) + "/streams:" + std::to_string(n);
      goals.push_back({std::string(names[p]) + ", " + std::to_string(n) + " streams / plain relay", row, "", "ratio",
                       n == 1 ? 0.8 : 0.7});
    }
  }
  return veltrane::bench::RunWithGoals(argc, argv, goals);
}
