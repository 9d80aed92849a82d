// The sudoku stack over its HTTP tunnel against the legacy mask, in one
// run: 8 MiB one way through the client and server record streams on a
// loopback TCP pair, either behind the legacy request header or inside a
// ws tunnel (the tunnel server's intake and handler on the server, the
// opening handshake on the client), or inside a stream or poll tunnel
// (the tunnel client's HTTP/1.1 requests to the tunnel server on a
// loopback listener); and the time from a fresh connection to the first
// byte through each. Client and server share one thread, so the figures
// are the whole cost of both ends. Each tunnel's rate is printed as a
// ratio to the legacy mask's in the same direction, against its goal
// where it has one.
#include "bench/sudoku/bench_util.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/handshake.h"
#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/transport/sudoku/obfs/httpmask/client.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

using namespace veltrane;
namespace sd = veltrane::sudoku;
namespace hm = veltrane::sudoku::httpmask;

constexpr size_t kTransfer = 8 << 20;

using sd::bench::Pump;

struct Stack {
  net::ConnPtr client, server;
};

sd::ProtocolConfig Config(bool ws) {
  sd::ProtocolConfig c;
  c.Key = "bench key";
  c.Table = *sd::obfs::NewTableWithCustom("bench key", "prefer_entropy", "");
  c.ServerAddress = "127.0.0.1:80";
  c.HTTPMaskMode = ws ? "ws" : "legacy";
  return c;
}

asio::awaitable<void> ServerSide(net::ConnPtr s, std::shared_ptr<hm::TunnelServer> tunnel, sd::ProtocolConfig cfg,
                                 Stack& out, bool& done) {
  net::ConnPtr c = s;
  if (tunnel) {
    auto in = co_await tunnel->HandleConn(s);
    c = in.conn;
    cfg.DisableHTTPMask = true;
  }
  if (c) {
    auto r = co_await sd::ServerHandshake(c, cfg);
    out.server = r.Conn;
  }
  done = true;
}

asio::awaitable<Stack> Connect(net::ConnPtr c, net::ConnPtr s, bool ws, std::shared_ptr<hm::TunnelServer> tunnel) {
  auto ex = co_await asio::this_coro::executor;
  Stack out;
  bool done = false;
  sd::ProtocolConfig cfg = Config(ws);
  asio::co_spawn(ex, ServerSide(s, ws ? tunnel : nullptr, cfg, out, done), asio::detached);
  net::ConnPtr carrier = c;
  if (ws) {
    auto t = hm::NormalizeWSDialTarget(cfg.ServerAddress, false, "");
    auto w = co_await hm::OpenWebSocketTunnel(c, *t, false, "", sd::ClientAEADSeed(cfg.Key),
                                              std::chrono::system_clock::now());
    if (!w) co_return out;
    carrier = *w;
    cfg.DisableHTTPMask = true;
  }
  auto rec = co_await sd::ClientHandshake(carrier, cfg);
  if (rec) out.client = *rec;
  auto isDone = [&done] { return done; };
  (void)co_await testing::Eventually(isDone, std::chrono::seconds(10));
  co_return out;
}

// The accepted end without Nagle, as the listeners set it: the record
// pairs of the handshake would otherwise wait for a delayed ACK.
testing::TcpPair Pair(asio::io_context& io) {
  auto tcp = testing::MakeTcpPair(io);
  int one = 1;
  ::setsockopt(tcp.server->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return tcp;
}

std::shared_ptr<hm::TunnelServer> Tunnel() {
  hm::TunnelServerOptions o;
  o.mode = "ws";
  o.authKey = sd::ServerAEADSeed("bench key");
  return hm::TunnelServer::New(o);
}

// A stream or poll tunnel server on a loopback listener; the server end of
// the last tunnel that finished its handshake.
class HTTPTunnel {
 public:
  explicit HTTPTunnel(asio::io_context& io) {
    hm::TunnelServerOptions o;
    o.mode = "auto";
    srv_ = hm::TunnelServer::New(o);
    lis_ = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, accept(lis_, srv_, st_), asio::detached);
  }
  ~HTTPTunnel() { lis_->Close(); }
  uint16_t Port() const { return lis_->Addr().Port(); }
  net::ConnPtr TakeServer() {
    auto s = st_->server;
    st_->server = nullptr;
    return s;
  }

 private:
  struct State {
    net::ConnPtr server;
  };
  static asio::awaitable<void> serve(net::ConnPtr c, std::shared_ptr<hm::TunnelServer> srv,
                                     std::shared_ptr<State> st) {
    int one = 1;
    if (auto t = std::dynamic_pointer_cast<net::TcpConn>(c))
      ::setsockopt(t->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto in = co_await srv->HandleConn(c);
    if (in.outcome != hm::IntakeOutcome::kTunnel) co_return;
    sd::ProtocolConfig cfg = Config(false);
    cfg.DisableHTTPMask = true;
    auto r = co_await sd::ServerHandshake(in.conn, cfg);
    if (!r.Err) st->server = net::NewDeadlineConn(r.Conn);
  }
  static asio::awaitable<void> accept(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<hm::TunnelServer> srv,
                                      std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      asio::co_spawn((*c)->GetExecutor(), serve(*c, srv, st), asio::detached);
    }
  }
  std::shared_ptr<hm::TunnelServer> srv_;
  std::shared_ptr<net::TcpListener> lis_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

asio::awaitable<Result<net::ConnPtr>> HandshakeIn(net::ConnPtr tunnel, sd::ProtocolConfig cfg) {
  cfg.DisableHTTPMask = true;
  net::ConnPtr d = net::NewDeadlineConn(tunnel);
  auto rec = co_await sd::ClientHandshake(d, cfg);
  if (!rec) co_return rec.error();
  co_return net::ConnPtr(*rec);
}

asio::awaitable<Stack> ConnectHTTP(HTTPTunnel& t, bool poll) {
  Stack out;
  hm::TunnelDialOptions o;
  o.Mode = poll ? "poll" : "stream";
  o.DialContext = [](Context::Ptr, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address.rfind(':');
    netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    int one = 1;
    ::setsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    co_return net::ConnPtr(*c);
  };
  sd::ProtocolConfig cfg = Config(false);
  o.Upgrade = [cfg](net::ConnPtr tunnel) { return HandshakeIn(std::move(tunnel), cfg); };
  std::string addr = "127.0.0.1:" + std::to_string(t.Port());
  auto ctx = Context::Background();
  auto c = co_await hm::DialTunnel(ctx, addr, o);
  if (!c) co_return out;
  out.client = *c;
  const std::function<bool()> has = [&t, &out] {
    if (!out.server) out.server = t.TakeServer();
    return out.server != nullptr;
  };
  (void)co_await testing::Eventually(has, std::chrono::seconds(10));
  co_return out;
}

// range(0): 0 legacy mask, 1 ws tunnel, 2 stream tunnel, 3 poll tunnel;
// range(1): 0 uplink, 1 downlink.
void BM_TunnelStack(benchmark::State& state) {
  asio::io_context io;
  const bool ws = state.range(0) == 1;
  const bool http = state.range(0) >= 2;
  auto tunnel = Tunnel();
  HTTPTunnel ht(io);
  for (auto _ : state) {
    state.PauseTiming();
    auto tcp = Pair(io);
    Stack st;
    if (http) {
      st = testing::RunCo(io, ConnectHTTP(ht, state.range(0) == 3));
    } else {
      st = testing::RunCo(io, Connect(tcp.client, tcp.server, ws, tunnel));
    }
    state.ResumeTiming();
    if (!st.client || !st.server) {
      state.SkipWithError("handshake failed");
      break;
    }
    bool ok = state.range(1) == 0 ? testing::RunCo(io, Pump(st.client, st.server, kTransfer))
                                  : testing::RunCo(io, Pump(st.server, st.client, kTransfer));
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    st.client->Close();
    st.server->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_TunnelStack)
    ->ArgNames({"mode", "down"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A fresh connection to its first downlink byte: the handshakes (and the
// ws opening) plus one byte.
void BM_TunnelFirstByte(benchmark::State& state) {
  asio::io_context io;
  const bool ws = state.range(0) == 1;
  const bool http = state.range(0) >= 2;
  auto tunnel = Tunnel();
  HTTPTunnel ht(io);
  for (auto _ : state) {
    state.PauseTiming();
    auto tcp = Pair(io);
    state.ResumeTiming();
    Stack st;
    if (http) {
      st = testing::RunCo(io, ConnectHTTP(ht, state.range(0) == 3));
    } else {
      st = testing::RunCo(io, Connect(tcp.client, tcp.server, ws, tunnel));
    }
    if (!st.client || !st.server || !testing::RunCo(io, Pump(st.server, st.client, 1))) {
      state.SkipWithError("first byte failed");
      break;
    }
    state.PauseTiming();
    st.client->Close();
    st.server->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TunnelFirstByte)->ArgNames({"mode"})->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each transfer's rate (the median when repeated) to print the
// tunnels' ratios to the legacy mask after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto c = r.counters.find("bytes_per_second");
      if (c == r.counters.end()) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto& slot = rates_[r.run_name.str()];
      if (median || !slot.second) slot = {c->second.value, median};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(int mode, int down) const {
    auto it =
        rates_.find("BM_TunnelStack/mode:" + std::to_string(mode) + "/down:" + std::to_string(down) + "/real_time");
    return it == rates_.end() ? 0 : it->second.first;
  }

 private:
  std::map<std::string, std::pair<double, bool>> rates_;
};

void PrintRatios(const RateReporter& rep) {
  struct Row {
    const char* name;
    int mode, down;
    double goal;  // 0: none
  };
  static constexpr Row kRows[] = {
      {"ws up", 1, 0, 0.8},     {"ws down", 1, 1, 0.8}, {"stream up", 2, 0, 0},
      {"stream down", 2, 1, 0}, {"poll up", 3, 0, 0},   {"poll down", 3, 1, 0.4},
  };
  for (const auto& row : kRows) {
    const double legacy = rep.Rate(0, row.down), tunnel = rep.Rate(row.mode, row.down);
    if (legacy <= 0 || tunnel <= 0) continue;
    const double ratio = tunnel / legacy;
    if (row.goal == 0) {
      std::printf("%-12s %.2f of legacy\n", row.name, ratio);
    } else {
      std::printf("%-12s %.2f of legacy (goal >= %.2f): %s\n", row.name, ratio, row.goal,
                  ratio >= row.goal ? "goal met" : "MISSES ITS GOAL");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  PrintRatios(rep);
  return 0;
}
