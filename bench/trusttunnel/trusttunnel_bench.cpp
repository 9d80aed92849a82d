// TrustTunnel tunnels against plain TLS connections in the same run, OpenSSL
// on both ends with the same configurations. Each flow is writer -> X ->
// reader with X a TLS connection of its own (plain) or a CONNECT tunnel of
// one client over one HTTP/2 connection on TLS; the writers (client side)
// run on one io thread, the readers (the server's request bodies) on
// another. Tunnels per second: a tunnel's whole life, Dial until the server
// has taken the stream, which it ends at once, and the client's read of
// that end before its Close. A client that closed first would reset each
// stream with CANCEL, and the server's HTTP/2 layer (nghttp2's rapid-reset
// guard: a burst of 1000, then 33 a second) answers a faster run of those
// with GOAWAY: the run would measure that guard.
#include "core/common/http2/http2.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/transport/trusttunnel/client.h"

#include "core/testing/async.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace {

using namespace veltrane;
namespace tt = transport::trusttunnel;

constexpr size_t kPerIteration = 64 << 20;  // bytes over all flows

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    t.join();
  }
};

tls::testcerts::Issued& Leaf() {
  static tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, nullptr);
  return leaf;
}
std::shared_ptr<tls::Config> ServerConfig() {
  auto c = std::make_shared<tls::Config>();
  c->Certificates = {tls::Certificate{{Leaf().Cert}, Leaf().Key}};
  c->SessionTicketsDisabled = true;
  c->NextProtos = {"h2"};
  return c;
}

using veltrane::testing::StartCo;

asio::awaitable<void> WriteN(net::ConnPtr c, size_t n, std::latch* done) {
  std::vector<uint8_t> b(32 << 10, 'm');
  while (n > 0) {
    size_t k = std::min(n, b.size());
    auto r = co_await c->Write(std::span(b).first(k));
    if (r.ec) break;
    n -= k;
  }
  done->count_down();
}

asio::awaitable<void> ReadN(net::ConnPtr c, size_t n, std::latch* done) {
  std::vector<uint8_t> b(64 << 10);
  while (n > 0) {
    auto r = co_await c->Read(std::span(b).first(std::min(n, b.size())));
    if (r.ec) break;
    n -= r.n;
  }
  done->count_down();
}

struct Flow {
  net::ConnPtr writer, reader;
};

void Drive(benchmark::State& state, Loop& wl, Loop& rl, const std::vector<Flow>& flows) {
  size_t per = kPerIteration / flows.size();
  auto round = [&] {
    std::latch done(static_cast<std::ptrdiff_t>(2 * flows.size()));
    for (const auto& f : flows) {
      asio::co_spawn(wl.io, WriteN(f.writer, per, &done), asio::detached);
      asio::co_spawn(rl.io, ReadN(f.reader, per, &done), asio::detached);
    }
    done.wait();
  };
  round();
  for (auto _ : state) round();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per * flows.size()));
}

// A TLS + HTTP/2 server on rl: every CONNECT is answered 200 and its stream
// handed to the benchmark; with finish, the server's side of the stream
// ends at once.
struct Server {
  explicit Server(Loop& rl, bool finish = false) : finish_(finish) {
    auto lis = net::TcpListener::Listen(rl.io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!lis) throw std::runtime_error("listen failed");
    lis_ = *lis;
    asio::co_spawn(rl.io, accept(), asio::detached);
  }
  asio::awaitable<void> accept() {
      for (;;) {
        auto raw = co_await lis_->Accept();
        if (!raw) co_return;
        auto t = co_await tls::AcceptContext(Context::Background(), *raw, ServerConfig());
        if (!t) continue;
        sessions_.push_back(http2::Session::Server(*t, {}, [st = st_, finish = finish_](http2::StreamPtr s) -> asio::awaitable<void> {
          s->Respond(200, {});
          {
            std::lock_guard lk(st->mu);
            st->streams.push_back(s);
          }
          if (finish) {
            s->CloseWrite();
            co_return;
          }
          // Held open until the benchmark is done with the stream.
          while (!st->closing) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
          }
        }));
      }
  }
  void Close() {
    st_->closing = true;
    lis_->Close();
    for (auto& s : sessions_) s->Close();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }
  net::ConnPtr Take() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (!st_->streams.empty()) {
          auto s = st_->streams.front();
          st_->streams.pop_front();
          return s;
        }
      }
      std::this_thread::yield();
    }
  }
  // Shared with the handlers, which may outlive the server by a tick.
  struct State {
    std::mutex mu;
    std::deque<http2::StreamPtr> streams;
    std::atomic<bool> closing{false};
  };
  bool finish_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::shared_ptr<net::TcpListener> lis_;
  std::vector<http2::SessionPtr> sessions_;
};

tt::ClientPtr NewClient(uint16_t port) {
  tt::ClientOptions o;
  o.Dialer = [](Context::Ptr, const std::string& addr) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    const auto to = net::Address::ParseSocks(addr).AddrPort();
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    (*c)->Socket().set_option(asio::ip::tcp::no_delay(true));
    co_return net::ConnPtr(*c);
  };
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.Username = "bench";
  o.TLSConfig.Host = "bench.example";
  o.TLSConfig.SkipCertVerify = true;
  auto c = tt::Client::New(Context::Background(), o);
  if (!c) throw std::runtime_error(c.error().Message());
  return *c;
}

asio::awaitable<Result<net::ConnPtr>> AcceptTLS(std::shared_ptr<net::TcpListener> lis) {
  auto raw = co_await lis->Accept();
  if (!raw) co_return raw.error();
  auto t = co_await tls::AcceptContext(Context::Background(), *raw, ServerConfig());
  if (!t) co_return t.error();
  co_return net::ConnPtr(*t);
}

asio::awaitable<Result<net::ConnPtr>> DialTLS(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  (*raw)->Socket().set_option(asio::ip::tcp::no_delay(true));
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "bench.example";
  cfg->InsecureSkipVerify = true;
  cfg->NextProtos = {"h2"};
  auto t = co_await tls::DialContext(Context::Background(), *raw, cfg);
  if (!t) co_return t.error();
  co_return net::ConnPtr(*t);
}

void BM_PlainTLS(benchmark::State& state) {
  Loop wl, rl;
  auto lis = net::TcpListener::Listen(rl.io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!lis) {
    state.SkipWithError("listen failed");
    return;
  }
  auto accepted = StartCo(rl.io, AcceptTLS(*lis));
  auto dialed = StartCo(wl.io, DialTLS((*lis)->Addr().Port()));
  auto c = dialed.get();
  auto s = accepted.get();
  if (!c || !*c || !s || !*s) {
    state.SkipWithError("TLS handshake failed");
    return;
  }
  Drive(state, wl, rl, {Flow{**c, **s}});
  (**c)->Close();
  (**s)->Close();
  (*lis)->Close();
}
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TrustTunnel(benchmark::State& state) {
  Loop wl, rl;
  Server server(rl);
  auto client = NewClient(server.Port());
  auto conn = StartCo(wl.io, client->Dial(Context::Background(), "192.0.2.1:443")).get();
  if (!conn || !*conn) {
    state.SkipWithError("dial failed");
    return;
  }
  Drive(state, wl, rl, {Flow{**conn, server.Take()}});
  (**conn)->Close();
  client->Close();
  server.Close();
}
BENCHMARK(BM_TrustTunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

// The end of a tunnel as the client sees it: its reads give EOF.
asio::awaitable<bool> ReadsEnd(net::ConnPtr c) {
  std::array<uint8_t, 64> b{};
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.ec) co_return IsEOFCode(r.ec);
  }
}

// Tunnels opened one after another on one client's connection, each until
// the server has taken and ended it.
void BM_TrustTunnelOpen(benchmark::State& state) {
  Loop wl, rl;
  Server server(rl, true);
  auto client = NewClient(server.Port());
  for (auto _ : state) {
    auto conn = StartCo(wl.io, client->Dial(Context::Background(), "192.0.2.1:443")).get();
    if (!conn || !*conn) {
      state.SkipWithError("dial failed");
      break;
    }
    auto s = server.Take();
    auto ended = StartCo(wl.io, ReadsEnd(**conn)).get();
    (**conn)->Close();
    if (!ended || !*ended) {
      state.SkipWithError("the tunnel did not end with EOF");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  client->Close();
  server.Close();
}
BENCHMARK(BM_TrustTunnelOpen)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
