// The hidden streams of ShadowTLS version 3, Restls and TLSMirror against
// a stunnel4 client and server pair (TLS 1.3, TLS_AES_128_GCM_SHA256) on
// loopback, in one run.
// Both carry one flow from a writer to a sink that counts: stunnel as
// writer -> stunnel client -> stunnel server -> sink, ShadowTLS as writer
// -> our client's records -> our server -> its inner stream read by the
// sink. TLSMirror's server relays its carrier to the decoy and hands its
// hidden stream to the sink. The handshake server (and decoy) is the own
// engine's TLS 1.3 server in this process; only the bulk phase is timed. Our client runs on one
// io thread, the server and the sinks on another.
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/tlsmirror/session.h"

#include "core/testing/async.h"

#include "bench/support/flows.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace {

using namespace veltrane;
using bench::Loop;

// Each write of a flow's writer.
constexpr size_t kWrite = 64 << 10;
namespace st = transport::shadowtls;
namespace tm = transport::tlsmirror;
namespace vt = veltrane::testing;

constexpr size_t kPerIteration = 256 << 20;

struct Pki {
  vt::TempDir dir;
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, nullptr);
  Pki() {
    dir.Write("c.pem", leaf.CertPEM);
    dir.Write("k.pem", leaf.KeyPEM);
  }
};
const Pki& P() {
  static const Pki p;
  return p;
}

using veltrane::testing::StartCo;

// Counts what arrives; a round waits until its bytes are in.
struct Sink {
  std::atomic<size_t> got{0};
  void WaitFor(size_t n) {
    while (got.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

asio::awaitable<void> Count(net::ConnPtr c, std::shared_ptr<Sink> s) {
  std::vector<uint8_t> b(64 << 10);
  for (;;) {
    auto r = co_await c->Read(b);
    s->got.fetch_add(r.n, std::memory_order_release);
    if (r.ec) break;
  }
}

// Every connection counts into one sink: the start-up probes of the
// stunnel ports reach it too, with no bytes.
asio::awaitable<void> SinkLoop(std::shared_ptr<net::TcpListener> l, std::shared_ptr<Sink> s) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(l->Acceptor().get_executor(), Count(*c, s), asio::detached);
  }
}

void Drive(benchmark::State& state, Loop& wl, net::ConnPtr writer, Sink& sink) {
  size_t sent = 0;
  auto round = [&] {
    std::latch done(1);
    asio::co_spawn(wl.io, bench::WriteN(writer, kPerIteration, &done, kWrite), asio::detached);
    done.wait();
    sent += kPerIteration;
    sink.WaitFor(sent);
  };
  round();
  for (auto _ : state) round();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPerIteration));
}

std::shared_ptr<net::TcpListener> Listen(asio::io_context& io) {
  return *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
}

net::ConnPtr DialNow(asio::io_context& io, uint16_t port) {
  auto c = StartCo(io, net::DialTCP(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), port})).get();
  if (!c || !*c) throw std::runtime_error("dial failed");
  return **c;
}

void BM_StunnelPair(benchmark::State& state) {
  if (!vt::HaveProgram("stunnel4")) {
    state.SkipWithError("stunnel4 missing");
    return;
  }
  Loop wl, rl;
  auto sink = std::make_shared<Sink>();
  auto sl = Listen(rl.io);
  asio::co_spawn(rl.io, SinkLoop(sl, sink), asio::detached);
  const uint16_t cport = vt::FreePort(), sport = vt::FreePort();
  vt::TempDir dir;
  const std::string common = "foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  dir.Write("server.conf", common + "[s]\naccept = 127.0.0.1:" + std::to_string(sport) + "\nconnect = 127.0.0.1:" +
                               std::to_string(sl->Addr().Port()) + "\ncert = " + P().dir.File("c.pem") + "\nkey = " +
                               P().dir.File("k.pem") + "\nsslVersion = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\n");
  dir.Write("client.conf", common + "[c]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(cport) +
                               "\nconnect = 127.0.0.1:" + std::to_string(sport) +
                               "\nsslVersion = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\nverifyChain = no\n");
  vt::Process server({"stunnel4", dir.File("server.conf")});
  vt::Process client({"stunnel4", dir.File("client.conf")});
  if (!vt::WaitForPort(sport) || !vt::WaitForPort(cport)) {
    state.SkipWithError("stunnel4 did not start");
    return;
  }
  auto w = DialNow(wl.io, cport);
  Drive(state, wl, w, *sink);
  w->Close();
  sl->Close();
}
BENCHMARK(BM_StunnelPair)->UseRealTime()->Unit(benchmark::kMillisecond);

// The own engine's TLS 1.3 server as the handshake server.
asio::awaitable<void> HandshakeServer(std::shared_ptr<net::TcpListener> l, std::shared_ptr<const tls::Config> cfg) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto t = co_await tls::own::AcceptContext(Context::Background(), *c, cfg);
    if (!t) continue;
    std::vector<uint8_t> b(4096);
    for (;;) {
      if (auto awaited = co_await (*t)->Read(b); awaited.ec) break;
    }
  }
}

asio::awaitable<Result<net::ConnPtr>> DialLoopback(std::string address) {
  auto port = uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
  // Named arguments: g++ 12 frees the temporaries of a co_await's call twice.
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

asio::awaitable<void> ShadowServe(std::shared_ptr<net::TcpListener> l, std::shared_ptr<const st::ServerConfig> cfg,
                                  std::shared_ptr<Sink> sink) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto inner = co_await st::Server(Context::Background(), *c, cfg);
  if (inner) co_await Count(*inner, sink);
}

void BM_ShadowTLSv3(benchmark::State& state) {
  Loop wl, rl;
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
  tcfg->SessionTicketsDisabled = true;
  auto hl = Listen(rl.io);
  asio::co_spawn(rl.io, HandshakeServer(hl, tcfg), asio::detached);
  st::ServerConfig sc;
  sc.Version = 3;
  sc.Users = {{"bench", "bench-secret"}};
  sc.Handshake = {"127.0.0.1:" + std::to_string(hl->Addr().Port()),
                  [](Context::Ptr, std::string a) { return DialLoopback(std::move(a)); }};
  auto cfg = st::NewServerConfig(sc);
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  auto sink = std::make_shared<Sink>();
  auto sl = Listen(rl.io);
  asio::co_spawn(rl.io, ShadowServe(sl, *cfg, sink), asio::detached);
  st::ShadowTLSOption o;
  o.Version = 3;
  o.Password = "bench-secret";
  o.Host = "bench.example";
  o.SkipCertVerify = true;
  o.ALPN = st::DefaultALPN();
  auto raw = DialNow(wl.io, sl->Addr().Port());
  auto conn = StartCo(wl.io, st::NewShadowTLS(Context::Background(), raw, o)).get();
  if (!conn || !*conn) {
    state.SkipWithError("ShadowTLS handshake failed");
    return;
  }
  Drive(state, wl, **conn, *sink);
  (**conn)->Close();
  hl->Close();
  sl->Close();
}
BENCHMARK(BM_ShadowTLSv3)->UseRealTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> RestlsServe(std::shared_ptr<net::TcpListener> l,
                                  std::shared_ptr<const transport::restls::ServerConfig> cfg, std::shared_ptr<Sink> sink) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto ctx = Context::Background();
  auto inner = co_await transport::restls::Server(ctx, *c, cfg);
  if (inner) co_await Count(*inner, sink);
}

void BM_Restls(benchmark::State& state) {
  Loop wl, rl;
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
  tcfg->SessionTicketsDisabled = true;
  auto hl = Listen(rl.io);
  asio::co_spawn(rl.io, HandshakeServer(hl, tcfg), asio::detached);
  auto sc = std::make_shared<transport::restls::ServerConfig>();
  sc->ServerName = "127.0.0.1:" + std::to_string(hl->Addr().Port());
  sc->Password = "bench-secret";
  sc->Dial = [](Context::Ptr, std::string a) { return DialLoopback(std::move(a)); };
  auto sink = std::make_shared<Sink>();
  auto sl = Listen(rl.io);
  asio::co_spawn(rl.io, RestlsServe(sl, sc, sink), asio::detached);
  auto cc = transport::restls::NewRestlsConfig("bench.example", "bench-secret", "tls13", "", "");
  if (!cc) {
    state.SkipWithError(cc.error().Message().c_str());
    return;
  }
  (*cc)->InsecureSkipVerify = true;
  auto raw = DialNow(wl.io, sl->Addr().Port());
  auto conn = StartCo(wl.io, transport::restls::NewRestls(Context::Background(), raw, **cc)).get();
  if (!conn || !*conn) {
    state.SkipWithError("Restls handshake failed");
    return;
  }
  Drive(state, wl, **conn, *sink);
  (**conn)->Close();
  hl->Close();
  sl->Close();
}
BENCHMARK(BM_Restls)->UseRealTime()->Unit(benchmark::kMillisecond);

const std::string kKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

asio::awaitable<void> MirrorServe(std::shared_ptr<net::TcpListener> l, uint16_t decoy, std::shared_ptr<Sink> sink) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string address = "127.0.0.1:" + std::to_string(decoy);
  auto d = co_await DialLoopback(std::move(address));
  if (!d) co_return;
  tm::Config cfg;
  cfg.PrimaryKey = kKey;
  auto inner = co_await tm::ServeConnReady(Context::Background(), *c, *d, cfg);
  if (inner) co_await Count(*inner, sink);
}

void BM_TLSMirror(benchmark::State& state) {
  Loop wl, rl;
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
  tcfg->SessionTicketsDisabled = true;
  auto hl = Listen(rl.io);
  asio::co_spawn(rl.io, HandshakeServer(hl, tcfg), asio::detached);
  auto sink = std::make_shared<Sink>();
  auto sl = Listen(rl.io);
  asio::co_spawn(rl.io, MirrorServe(sl, hl->Addr().Port(), sink), asio::detached);
  tm::ClientConfig cc;
  cc.Settings.PrimaryKey = kKey;
  cc.ServerName = "bench.example";
  cc.SkipCertVerify = true;
  auto raw = DialNow(wl.io, sl->Addr().Port());
  auto conn = StartCo(wl.io, tm::DialMirror(Context::Background(), raw, cc)).get();
  if (!conn || !*conn) {
    state.SkipWithError("TLSMirror dial failed");
    return;
  }
  Drive(state, wl, **conn, *sink);
  (**conn)->Close();
  hl->Close();
  sl->Close();
}
BENCHMARK(BM_TLSMirror)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
