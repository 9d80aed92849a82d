// Hysteria v1 and 2 against a plain QUIC-layer stream, and datagrams per
// second with Salamander (and Gecko) against plain UDP sockets.
//
// TCP: the client (main thread) sends one bulk stream whose bytes the
// server (its own thread) relays to a TCP sink (a third thread); the time
// runs until the sink has them all. The plain path is a QUIC stream that
// its server relays to the same sink. All three run BBR, so what differs
// is the protocol. Datagrams: 1200-byte datagrams over loopback sockets,
// a sender and a receiver thread; the allocations of the timed loops are
// counted (operator new), the goal being none per datagram.
//
//   bench_hysteria [MB per run] [rounds]
#include "bench/support/alloc_count.h"
#include "bench/support/harness.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria/core/client.h"
#include "core/transport/hysteria/test_server.h"
#include "core/transport/hysteria2/client.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/test_server.h"
#include "core/transport/tuic/common/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

using namespace veltrane;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Loop;
using bench::Median;
using bench::Pump;
using bench::Seconds;
using bench::Sink;

namespace {

namespace hy1 = transport::hysteria;
namespace hy2 = transport::hysteria2;

quic::Config BigWindows() {
  quic::Config cfg;
  cfg.enableDatagrams = true;
  cfg.initialStreamReceiveWindow = 16 << 20;
  cfg.initialConnectionReceiveWindow = 24 << 20;
  cfg.maxStreamReceiveWindow = 32 << 20;
  cfg.maxConnectionReceiveWindow = 48 << 20;
  return cfg;
}

void BBR(const quic::ConnectionPtr& qc) { transport::tuic::common::SetCongestionController(*qc, "bbr", 0, ""); }

// Lets the client's close go out before its loop goes away.
void Drain(asio::io_context& io) {
  io.run_for(50ms);
  io.restart();
}

// ---- plain QUIC: each stream relayed to the sink ----

struct PlainServer {
  Loop loop;
  quic::ListenerPtr l;
  net::Address target;
  explicit PlainServer(net::Address to) : target(std::move(to)) {
    auto pc = *net::UdpConn::Listen(loop.io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    auto tls = testing::QuicCerts().Server();
    l = *quic::Listener::Listen(pc, tls, BigWindows());
    asio::co_spawn(loop.io, Accept(this), asio::detached);
  }
  ~PlainServer() {
    loop.Do([this] {
      l->Close();
      l.reset();
    });
  }
  static asio::awaitable<void> Accept(PlainServer* s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) co_return;
      BBR(*c);
      asio::co_spawn(
          s->loop.io,
          [](PlainServer* s, quic::ConnectionPtr c) -> asio::awaitable<void> {
            for (;;) {
              auto st = co_await c->AcceptStream();
              if (!st) co_return;
              auto out = co_await net::DialTCP(s->loop.io.get_executor(), s->target.AddrPort());
              if (!out) co_return;
              asio::co_spawn(s->loop.io, net::Relay(*st, *out), asio::detached);
            }
          }(s, *c),
          asio::detached);
    }
  }
};

double PlainQUIC(Sink& sink, uint64_t total) {
  PlainServer server(sink.Addr());
  asio::io_context io;
  return bench::RunOn(
      io, [](asio::io_context& io, PlainServer& server, Sink& sink, uint64_t total) -> asio::awaitable<double> {
        auto pc = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
        auto c = co_await quic::Dial(pc, server.l->Addr(), testing::QuicCerts().Client(), BigWindows());
        if (!c) co_return 0.0;
        BBR(*c);
        auto s = co_await (*c)->OpenStream();
        if (!s) co_return 0.0;
        const double r = co_await Pump(*s, sink, total);
        (*c)->CloseWithError(0, "");
        co_return r;
      }(io, server, sink, total));
}

// ---- Hysteria 2 ----

double Hysteria2(Sink& sink, uint64_t total) {
  Loop loop;
  std::shared_ptr<hy2::testing::TestServer> server;
  const hy2::testing::TestServerOptions so;
  loop.Do([&] {
    server = hy2::testing::TestServer::Start(loop.io.get_executor(), testing::QuicCerts().Server(), so, BigWindows());
  });
  asio::io_context io;
  hy2::ClientConfig cfg;
  cfg.auth = "hunter2";
  cfg.congestionHook = BBR;
  const auto to = server->Addr();
  cfg.dial = [&io, to](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return pc.error();
    co_return co_await quic::Dial(*pc, to, testing::QuicCerts().Client(), BigWindows());
  };
  auto client = hy2::Client::New(cfg);
  const double r = bench::RunOn(io, [](hy2::ClientPtr c, Sink& sink, uint64_t total) -> asio::awaitable<double> {
    auto s = co_await c->TCP(Context::Background(), sink.Addr().String());
    if (!s) co_return 0.0;
    co_return co_await Pump(*s, sink, total);
  }(client, sink, total));
  client->Close("done");
  Drain(io);
  loop.Do([&] {
    server->Close();
    server.reset();
  });
  return r;
}

// ---- Hysteria v1 ----

double Hysteria1(Sink& sink, uint64_t total) {
  Loop loop;
  std::shared_ptr<hy1::testing::TestServer> server;
  auto tls = testing::QuicCerts().Server();
  tls.alpn = {"hysteria"};
  const hy1::testing::TestServerOptions so;
  loop.Do([&] { server = hy1::testing::TestServer::Start(loop.io.get_executor(), tls, so, BigWindows()); });
  asio::io_context io;
  hy1::ClientOptions o;
  o.serverAddr = server->Addr().String();
  o.auth = "hunter2";
  o.sendBPS = 125'000'000;
  o.recvBPS = 125'000'000;
  o.tls = testing::QuicCerts().Client();
  o.tls.alpn = {"hysteria"};
  o.quic = BigWindows();
  o.congestionFactory = [](uint64_t) { return transport::tuic::common::NewCongestionController("bbr", 0, "", 1252); };
  auto client = hy1::Client::New(o);
  auto dialer = std::make_shared<hy1::testing::LoopbackDialer>(io);
  const auto to = sink.Addr();
  const double r = bench::RunOn(io,
                                [](hy1::ClientPtr c, std::shared_ptr<hy1::testing::LoopbackDialer> d, Sink& sink,
                                   net::Address to, uint64_t total) -> asio::awaitable<double> {
                                  auto s = co_await c->DialTCP(to.IP().String(), to.Port(), d);
                                  if (!s) co_return 0.0;
                                  co_return co_await Pump(*s, sink, total);
                                }(client, dialer, sink, to, total));
  client->Close();
  Drain(io);
  loop.Do([&] {
    server->Close();
    server.reset();
  });
  return r;
}

// ---- datagrams ----

struct DatagramResult {
  double perSecond = 0;
  double allocsPerDatagram = 0;
};

// n datagrams from one socket to another, each wrapped by wrap; the
// receiver counts until it has them all or the sender is done and 200 ms
// pass in silence.
DatagramResult Datagrams(size_t n, const std::function<net::PacketConnPtr(net::PacketConnPtr)>& wrap) {
  Loop rx;
  auto rs = *net::UdpConn::Listen(rx.io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  rs->Socket().set_option(asio::socket_base::receive_buffer_size(8 << 20));
  auto r = wrap(rs);
  std::atomic<size_t> got{0};
  std::atomic<bool> started{false};
  asio::co_spawn(
      rx.io,
      [](net::PacketConnPtr r, std::atomic<size_t>& got, std::atomic<bool>& started) -> asio::awaitable<void> {
        std::vector<uint8_t> b(2048);
        started = true;
        for (;;) {
          auto x = co_await r->ReadFrom(b);
          if (x.ec) co_return;
          got.fetch_add(1, std::memory_order_relaxed);
        }
      }(r, got, started),
      asio::detached);
  while (!started) std::this_thread::sleep_for(1ms);
  asio::io_context io;
  auto ss = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ss->Socket().set_option(asio::socket_base::send_buffer_size(8 << 20));
  auto s = wrap(ss);
  const auto to = rs->LocalAddr();
  DatagramResult out;
  double secs = 0;
  uint64_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> d(1200, 0x42);
        asio::steady_timer t(io);
        // Warm-up, then the timed loop, paced to what the receiver keeps up
        // with so that the count is of datagrams that arrived.
        for (int i = 0; i < 1000; i++) co_await s->WriteTo(d, to);
        while (got.load() < 900) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        const size_t base = got.load();
        const uint64_t a0 = veltrane::bench::AllocCount();
        const auto start = Clock::now();
        for (size_t i = 0; i < n; i++) {
          co_await s->WriteTo(d, to);
          if ((i & 255) == 255)
            while (got.load() - base + 2048 < i) {
              t.expires_after(50us);
              co_await t.async_wait(asio::use_awaitable);
            }
        }
        while (got.load() - base < n * 99 / 100) {
          t.expires_after(100us);
          co_await t.async_wait(asio::use_awaitable);
        }
        secs = Seconds(Clock::now() - start);
        allocs = veltrane::bench::AllocCount() - a0;
        out.perSecond = double(got.load() - base) / secs;
      },
      asio::detached);
  io.run();
  out.allocsPerDatagram = double(allocs) / double(n);
  r->Close();
  s->Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t total = mb << 20;
  Sink sink({*netip::IPAddr::Parse("127.0.0.1"), 0});
  std::vector<double> plain, h2, h1, r2, r1;
  for (int i = 0; i < rounds; i++) {
    const double p = PlainQUIC(sink, total), a = Hysteria2(sink, total), b = Hysteria1(sink, total);
    std::printf("round %d: plain QUIC %.1f MB/s, Hysteria 2 %.1f MB/s (%.2fx), Hysteria v1 %.1f MB/s (%.2fx)\n", i + 1,
                p, a, a / p, b, b / p);
    std::fflush(stdout);
    plain.push_back(p);
    h2.push_back(a);
    h1.push_back(b);
    r2.push_back(a / p);
    r1.push_back(b / p);
  }
  std::printf("median: plain QUIC %.1f MB/s, Hysteria 2 %.2fx, Hysteria v1 %.2fx (goal >= 0.85x)\n", Median(plain),
              Median(r2), Median(r1));

  const size_t n = 200000;
  std::vector<double> raw, sal, gec, ratio;
  DatagramResult lastSal, lastGecko;
  for (int i = 0; i < rounds; i++) {
    auto a = Datagrams(n, [](net::PacketConnPtr pc) { return pc; });
    lastSal = Datagrams(n, [](net::PacketConnPtr pc) { return hy2::NewSalamanderPacketConn(pc, "bench password"); });
    lastGecko = Datagrams(n, [](net::PacketConnPtr pc) { return *hy2::NewGeckoPacketConn(pc, {"bench password", 0, 0}); });
    std::printf("round %d: plain %.0f/s, Salamander %.0f/s (%.2fx, %.2f allocations each), Gecko %.0f/s (%.2fx)\n",
                i + 1, a.perSecond, lastSal.perSecond, lastSal.perSecond / a.perSecond, lastSal.allocsPerDatagram,
                lastGecko.perSecond, lastGecko.perSecond / a.perSecond);
    std::fflush(stdout);
    raw.push_back(a.perSecond);
    sal.push_back(lastSal.perSecond);
    gec.push_back(lastGecko.perSecond);
    ratio.push_back(lastSal.perSecond / a.perSecond);
  }
  std::printf("median: plain %.0f datagrams/s, Salamander %.2fx (goal >= 0.8x), Gecko %.0f/s\n", Median(raw),
              Median(ratio), Median(gec));
  return 0;
}
