// TrustTunnel tunnels against plain TLS connections in the same run, OpenSSL
// on both ends with the same configurations. Each flow is writer -> X ->
// reader with X a TLS connection of its own (plain) or a CONNECT tunnel of
// one client over one HTTP/2 connection on TLS; the client's end runs on
// one io thread, the server's on another. TrustTunnel is the upload (the
// server's request body reads), TrustTunnelDown the download (the
// response body, read by the tunnel); the BM_Relay rows read and write as
// the engine's relay does (ReadBuffer: lent pieces where a connection lends
// them; WriteBuffer: pooled buffers handed over where a writer takes them),
// the others with the ends' own buffers. Tunnels per second: a tunnel's whole life, Dial until the server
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
#include "core/transport/trusttunnel/test_service.h"

#include "core/testing/async.h"

#include "bench/support/flows.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace {

using namespace veltrane;
using bench::Loop;
using bench::ReadN;
using bench::RelayReadN;

// Each write of a flow's writer.
constexpr size_t kWrite = 32 << 10;
namespace tt = transport::trusttunnel;

constexpr size_t kPerIteration = 64 << 20;  // bytes over all flows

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

// Writes as the engine's relay does: where the writer takes buffers, it
// hands over each 64 KiB pooled buffer whole (as the relay's socket reads
// fill them; the bytes are whatever the pool holds), else as WriteN.
asio::awaitable<void> RelayWriteN(net::ConnPtr c, size_t n, std::latch* done) {
  if (!c->TakesBuffers()) {
    co_await bench::WriteN(c, n, done, kWrite);
    co_return;
  }
  while (n > 0) {
    buf::Buffer b = buf::Buffer::NewSize((64 << 10) - 1);
    b.OverCap(1);
    const size_t k = std::min(n, b.Cap());
    b.Extend(k);
    if (auto ec = co_await c->WriteBuffer(std::move(b))) break;
    n -= k;
  }
  done->count_down();
}

// Accepted connections without Nagle, as the engine's listeners and
// nghttpx have them (a small write after another would wait for an ACK:
// the server's response bodies and window updates).
void NoDelay(const net::ConnPtr& c) {
  std::static_pointer_cast<net::TcpConn>(c)->Socket().set_option(asio::ip::tcp::no_delay(true));
}

struct Flow {
  net::ConnPtr writer, reader;
};

// Each end runs on its own connection's io thread (the writer's is wl
// but for the download rows, whose writer is the server's stream).
// relay: both ends as the relay reads and writes (RelayReadN, RelayWriteN).
void Drive(benchmark::State& state, const std::vector<Flow>& flows, bool relay = false) {
  size_t per = kPerIteration / flows.size();
  auto round = [&] {
    std::latch done(static_cast<std::ptrdiff_t>(2 * flows.size()));
    for (const auto& f : flows) {
      if (relay) {
        asio::co_spawn(f.writer->GetExecutor(), RelayWriteN(f.writer, per, &done), asio::detached);
        asio::co_spawn(f.reader->GetExecutor(), RelayReadN(f.reader, per, &done), asio::detached);
      } else {
        asio::co_spawn(f.writer->GetExecutor(), bench::WriteN(f.writer, per, &done, kWrite), asio::detached);
        asio::co_spawn(f.reader->GetExecutor(), ReadN(f.reader, per, &done), asio::detached);
      }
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
        NoDelay(*raw);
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
  NoDelay(*raw);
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

void PlainTLSFlow(benchmark::State& state, bool relay) {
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
  Drive(state, {Flow{**c, **s}}, relay);
  (**c)->Close();
  (**s)->Close();
  (*lis)->Close();
}
void BM_PlainTLS(benchmark::State& state) { PlainTLSFlow(state, false); }
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

// Upload (the client's tunnel writes, the server's stream reads) or, with
// down, download (the server's stream writes, the tunnel reads); plain TLS
// is the same both ways.
void TrustTunnelFlow(benchmark::State& state, bool down, bool relay = false) {
  Loop wl, rl;
  Server server(rl);
  auto client = NewClient(server.Port());
  auto conn = StartCo(wl.io, client->Dial(Context::Background(), "192.0.2.1:443")).get();
  if (!conn || !*conn) {
    state.SkipWithError("dial failed");
    return;
  }
  net::ConnPtr s = server.Take();
  Drive(state, {down ? Flow{s, **conn} : Flow{**conn, s}}, relay);
  (**conn)->Close();
  client->Close();
  server.Close();
}
void BM_TrustTunnel(benchmark::State& state) { TrustTunnelFlow(state, false); }
BENCHMARK(BM_TrustTunnel)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_TrustTunnelDown(benchmark::State& state) { TrustTunnelFlow(state, true); }
BENCHMARK(BM_TrustTunnelDown)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same three with both ends as the engine's relay (lent pieces where
// the reader lends them, buffers handed over where the writer takes them).
void BM_RelayPlainTLS(benchmark::State& state) { PlainTLSFlow(state, true); }
BENCHMARK(BM_RelayPlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_RelayTrustTunnel(benchmark::State& state) { TrustTunnelFlow(state, false, true); }
BENCHMARK(BM_RelayTrustTunnel)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_RelayTrustTunnelDown(benchmark::State& state) { TrustTunnelFlow(state, true, true); }
BENCHMARK(BM_RelayTrustTunnelDown)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// A TCP origin that answers each connection's first byte and closes: a
// tunnel to it ends from the far side, so the client's close resets
// nothing.
struct OnceEcho {
  explicit OnceEcho(Loop& l) {
    auto lis = net::TcpListener::Listen(l.io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!lis) throw std::runtime_error("listen failed");
    lis_ = *lis;
    asio::co_spawn(l.io, accept(lis_), asio::detached);
  }
  static asio::awaitable<void> accept(std::shared_ptr<net::TcpListener> lis) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      asio::co_spawn(ex, answer(*c), asio::detached);
    }
  }
  static asio::awaitable<void> answer(net::ConnPtr c) {
    std::array<uint8_t, 1> b{};
    auto r = co_await c->Read(b);
    if (!r.ec) co_await c->Write(b);
    c->Close();
  }
  ~OnceEcho() { lis_->Close(); }
  std::shared_ptr<net::TcpListener> lis_;
};

// A listener whose connections go without Nagle (NoDelay), for the
// Service.
struct NoDelayListener final : net::Listener {
  explicit NoDelayListener(std::shared_ptr<net::TcpListener> l) : l_(std::move(l)) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (c) NoDelay(*c);
    co_return c;
  }
  std::error_code Close() override { return l_->Close(); }
  net::Address Addr() const override { return l_->Addr(); }
  std::shared_ptr<net::TcpListener> l_;
};

// One tunnel's life through a server to the origin: CONNECT, a byte there
// and back, the origin's end, the client's close.
asio::awaitable<bool> OneTunnel(tt::ClientPtr client, std::string target) {
  auto c = co_await client->Dial(Context::Background(), target);
  if (!c) co_return false;
  std::array<uint8_t, 1> x{'x'};
  auto w = co_await (*c)->Write(x);
  bool ok = !w.ec;
  if (ok) {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got += r.n;
      if (r.ec) {
        ok = IsEOFCode(r.ec) && got == 1;
        break;
      }
    }
  }
  (*c)->Close();
  co_return ok;
}

// Tunnels per second through a TrustTunnel server, one client, one at a
// time: ours (the Service in this process on its own thread, relaying by
// a plain dial), or the server at TT_PEER ("host:port", credentials
// TT_PEER_USER / TT_PEER_PASS; bench/trusttunnel/tunnels_bench.sh starts
// nghttpx in front of tinyproxy there) for the same client.
void TunnelsThrough(benchmark::State& state, bool peer) {
  Loop wl, sl, ol;
  OnceEcho origin(ol);
  const std::string target = "127.0.0.1:" + std::to_string(origin.lis_->Addr().Port());
  tt::ServicePtr ours;
  tt::ClientOptions o;
  o.Dialer = [](Context::Ptr, const std::string& addr) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await net::DialTCP(ex, net::Address::ParseSocks(addr).AddrPort());
    if (!c) co_return c.error();
    (*c)->Socket().set_option(asio::ip::tcp::no_delay(true));
    co_return net::ConnPtr(*c);
  };
  o.TLSConfig.Host = "tt.example";
  o.TLSConfig.SkipCertVerify = true;
  if (peer) {
    const char* at = std::getenv("TT_PEER");
    if (!at) {
      state.SkipWithError("TT_PEER is not set (bench/trusttunnel/tunnels_bench.sh sets it)");
      return;
    }
    o.Server = at;
    o.Username = std::getenv("TT_PEER_USER") ? std::getenv("TT_PEER_USER") : "";
    o.Password = std::getenv("TT_PEER_PASS") ? std::getenv("TT_PEER_PASS") : "";
  } else {
    tt::ServiceOptions so;
    so.Handler = std::make_shared<tt::testutil::RelayHandler>();
    so.Users = {{"bench", "pw"}};
    ours = tt::Service::New(std::move(so));
    auto lis = net::TcpListener::Listen(sl.io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!lis) {
      state.SkipWithError("listen failed");
      return;
    }
    auto nd = std::make_shared<NoDelayListener>(*lis);
    if (Error e = ours->Start(sl.io.get_executor(), nd, nullptr, tt::testutil::ServerTLS({"h2"}))) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    o.Server = "127.0.0.1:" + std::to_string(nd->Addr().Port());
    o.Username = "bench";
    o.Password = "pw";
  }
  auto client = tt::Client::New(Context::Background(), o);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto ok = StartCo(wl.io, OneTunnel(*client, target)).get();
    if (!ok || !*ok) {
      state.SkipWithError("a tunnel failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (*client)->Close();
  if (ours) StartCo(sl.io, ours->Close()).get();
}
void BM_TunnelsThroughOurServer(benchmark::State& state) { TunnelsThrough(state, false); }
void BM_TunnelsThroughPeer(benchmark::State& state) { TunnelsThrough(state, true); }
BENCHMARK(BM_TunnelsThroughOurServer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelsThroughPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
