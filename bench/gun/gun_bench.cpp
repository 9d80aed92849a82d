// Bulk throughput of gun streams and of a WebSocket over TLS against bare
// TLS, all over loopback TCP with OpenSSL on each end, in one run:
//   bench_gun --benchmark_filter=Bulk   (Gun/streams / BareTLS and
//                                        WebSocket / BareTLS: goal >= 0.85,
//                                        rows of the same relay: value)
// Gun/streams:1 is one stream; Gun/streams:100 is 100 streams on one HTTP/2
// connection, the same bytes in total, which BareTLS/connections:100 moves
// over 100 TLS connections. The receiving end reads as the
// relay does (relay:1: buffer passing, so a connection may lend what it
// holds, one pooled buffer otherwise) or by plain reads into a 64 KiB
// buffer of each stream's own (relay:0). Both ends' sockets go without
// Nagle, as the engine's do.
#include "bench/support/goals.h"
#include "core/common/http2/http2.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace veltrane;

// 64 MiB unless GUN_BENCH_MB says otherwise (smaller runs suit callgrind).
const size_t kTotal = [] {
  const char* mb = std::getenv("GUN_BENCH_MB");
  return (mb && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 64) << 20;
}();
constexpr size_t kChunk = 32 << 10;

std::shared_ptr<tls::Config> ServerConfig(std::vector<std::string> alpn) {
  static const auto leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, nullptr);
  auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
  auto c = std::make_shared<tls::Config>();
  c->Certificates.push_back(*cert);
  c->NextProtos = std::move(alpn);
  return c;
}

asio::awaitable<size_t> Drain(net::ConnPtr c, bool relay) {
  size_t n = 0;
  if (relay) {
    // As the relay's copy reads (net::BufferCopy), less the write.
    buf::Buffer b;
    for (;;) {
      if (!b.Cap()) b = buf::Buffer::NewSize(buf::StreamBufferSize);
      b.Reset();
      auto ec = co_await c->ReadBuffer(b);
      n += b.Len();
      if (ec) co_return n;
      if (!b.IsManaged()) b.Release();
    }
  }
  std::vector<uint8_t> b(64 << 10);
  for (;;) {
    auto r = co_await c->Read(b);
    n += r.n;
    if (r.ec) co_return n;
  }
}

// The engine's sockets go without Nagle (the dial side's already do).
void NoDelay(const std::shared_ptr<net::TcpConn>& c) { c->Socket().set_option(asio::ip::tcp::no_delay(true)); }

// Exactly total bytes (the last write is short), so runs with more streams
// move no more bytes than they are credited with. False when a write failed
// (a gun stream whose dial failed fails its first write, and its server
// side never sees it).
asio::awaitable<bool> Send(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(kChunk, 0x5a);
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(kChunk, total - sent);
    if (auto awaited = co_await c->Write(std::span<const uint8_t>(b).first(n)); awaited.ec) co_return false;
    sent += n;
  }
  co_return true;
}

// Wakes the benchmark's main task when a side finishes (no polling: under
// callgrind a polling loop would cost more than the transfer).
struct Wake {
  explicit Wake(asio::io_context& io) : t(io, asio::steady_timer::time_point::max()) {}
  void Poke() { t.cancel(); }
  template <typename Pred>
  asio::awaitable<void> Until(Pred done) {
    while (!done()) {
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::steady_timer t;
};

// connections:100 is 100 TLS connections at once, the same bytes in
// total: the like-for-like row for 100 gun streams, with as many senders
// and readers, each with its buffer, as they have.
void BM_BulkBareTLS(benchmark::State& state) {
  const bool relay = state.range(0) != 0;
  const int conns = static_cast<int>(state.range(1));
  asio::io_context io;
  auto scfg = ServerConfig({"http/1.1"});
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->ServerName = "bench.example";
  ccfg->InsecureSkipVerify = true;
  for (auto _ : state) {
    std::vector<testing::TcpPair> pairs;
    for (int i = 0; i < conns; i++) {
      pairs.push_back(testing::MakeTcpPair(io));
      NoDelay(pairs.back().server);
    }
    size_t got = testing::RunCo(io, [&]() -> asio::awaitable<size_t> {
      auto done = std::make_shared<size_t>(0);
      auto left = std::make_shared<int>(2 * conns);
      auto wake = std::make_shared<Wake>(io);
      for (auto& p : pairs) {
        asio::co_spawn(
            io,
            [&, srv = p.server, done, left, wake]() -> asio::awaitable<void> {
              auto s = co_await tls::AcceptContext(Context::Background(), srv, scfg);
              if (s) *done += co_await Drain(*s, relay);
              --*left;
              wake->Poke();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, cli = p.client, left, wake]() -> asio::awaitable<void> {
              auto c = co_await tls::DialContext(Context::Background(), cli, ccfg);
              if (c) {
                co_await Send(*c, kTotal / conns);
                (*c)->Close();
              } else {
                cli->Close();
              }
              --*left;
              wake->Poke();
            },
            asio::detached);
      }
      auto over = [left] { return *left == 0; };
      co_await wake->Until(over);
      co_return *done;
    }(), std::chrono::seconds(600));
    if (got < kTotal * 9 / 10) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkBareTLS)
    ->ArgNames({"relay", "connections"})
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BulkWebSocket(benchmark::State& state) {
  asio::io_context io;
  auto scfg = ServerConfig({"http/1.1"});
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->ServerName = "bench.example";
  ccfg->InsecureSkipVerify = true;
  ccfg->NextProtos = {"http/1.1"};
  transport::vmess::WebsocketConfig ws;
  ws.Host = "bench.example";
  ws.Port = "443";
  ws.Path = "/ws";
  for (auto _ : state) {
    auto p = testing::MakeTcpPair(io);
    NoDelay(p.server);
    size_t got = testing::RunCo(io, [&]() -> asio::awaitable<size_t> {
      auto done = std::make_shared<size_t>(0);
      auto finished = std::make_shared<bool>(false);
      auto wake = std::make_shared<Wake>(io);
      asio::co_spawn(
          io,
          [&, done, finished, wake]() -> asio::awaitable<void> {
            auto s = co_await tls::AcceptContext(Context::Background(), p.server, scfg);
            if (s) {
              auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(*s);
              if (up) *done = co_await Drain(up->conn, false);
            }
            *finished = true;
            wake->Poke();
          },
          asio::detached);
      auto t = co_await tls::DialContext(Context::Background(), p.client, ccfg);
      if (!t) co_return 0;
      auto c = co_await transport::vmess::StreamWebsocketConn(Context::Background(), *t, ws);
      if (!c) co_return 0;
      co_await Send(*c, kTotal);
      (*c)->Close();
      auto over = [finished] { return *finished; };
      co_await wake->Until(over);
      co_return *done;
    }());
    if (got < kTotal * 9 / 10) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkWebSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkGun(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool relay = state.range(1) != 0;
  asio::io_context io;
  auto scfg = ServerConfig({"h2"});
  transport::vmess::TLSConfig tc;
  tc.Host = "bench.example";
  tc.SkipCertVerify = true;
  tc.NextProtos = std::vector<std::string>{"h2"};
  transport::gun::Config gcfg;
  gcfg.Host = "bench.example";
  // The trust store is built on the first dial: build it now, so a slow run
  // (callgrind) does not spend the dial's 5 s on it and measures none of it.
  ca::GetCertPool();
  for (auto _ : state) {
    auto received = std::make_shared<size_t>(0);
    auto ended = std::make_shared<int>(0);
    auto wake = std::make_shared<Wake>(io);
    std::vector<http2::SessionPtr> sessions;
    auto handler = transport::gun::NewServerHandler("GunService", nullptr, [received, ended, wake, relay](net::ConnPtr c) -> asio::awaitable<void> {
      *received += co_await Drain(c, relay);
      ++*ended;
      wake->Poke();
    });
    auto t = transport::gun::Transport::New(
        [&](Context::Ptr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
          auto p = testing::MakeTcpPair(io);
          NoDelay(p.server);
          asio::co_spawn(
              io,
              [&, srv = p.server]() -> asio::awaitable<void> {
                auto s = co_await tls::AcceptContext(Context::Background(), srv, scfg);
                if (s) sessions.push_back(http2::Session::Server(*s, {}, handler));
              },
              asio::detached);
          co_return net::ConnPtr(p.client);
        },
        tc, gcfg);
    testing::RunCo(io, [&]() -> asio::awaitable<void> {
      auto left = std::make_shared<int>(streams);
      auto failed = std::make_shared<bool>(false);
      for (int i = 0; i < streams; i++) {
        asio::co_spawn(
            io,
            [&, left, failed]() -> asio::awaitable<void> {
              auto c = t->Dial(io.get_executor());
              const bool sent = co_await Send(c, kTotal / streams);
              if (!sent) *failed = true;
              c->Close();
              --*left;
              wake->Poke();
            },
            asio::detached);
      }
      // A failed stream (its dial ran past the 5 s limit on a starved
      // machine) ends the round short instead of waiting for it for ever.
      auto over = [left, ended, failed, streams] { return *left == 0 && (*failed || *ended >= streams); };
      co_await wake->Until(over);
    }(), std::chrono::seconds(600));
    if (*received < kTotal * 9 / 10) state.SkipWithError("short transfer");
    t->Close();
    for (auto& s : sessions) s->Close();
    io.poll();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkGun)
    ->ArgNames({"streams", "relay"})
    ->ArgsProduct({{1, 100}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Gun (1 and 100 streams) and WebSocket at 0.85 of one bare TLS
// connection read the same way.
int main(int argc, char** argv) {
  std::vector<veltrane::bench::Goal> goals;
  for (const char* relay : {"0", "1"}) {
    const std::string bare = std::string("BM_BulkBareTLS/relay:") + relay + "/connections:1";
    for (const char* n : {"1", "100"}) {
      goals.push_back({std::string("gun, ") + n + " streams, relay:" + relay + " / bare TLS",
                       std::string("BM_BulkGun/streams:") + n + "/relay:" + relay, bare, "", 0.85});
    }
  }
  goals.push_back({"WebSocket / bare TLS", "BM_BulkWebSocket", "BM_BulkBareTLS/relay:0/connections:1", "", 0.85});
  return veltrane::bench::RunWithGoals(argc, argv, goals);
}
