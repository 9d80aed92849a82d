// TUIC version 5 and ShadowQUIC against the plain QUIC layer on loopback,
// in the same run, each side on a thread of its own:
//   - TCP: bulk bytes on one stream, and on 100 streams at once, through
//     the protocol's client and server against a bare QUIC stream;
//   - UDP: datagrams of 1000 bytes through the protocol's packet
//     connection (TUIC native mode, ShadowQUIC datagram mode) against bare
//     QUIC datagrams, counted where they arrive, with the heap allocations
//     of both sides per datagram delivered and per datagram sent (busy
//     rounds lose many at the 512-datagram send queue).
// Prints MB/s, packets per second and the ratios the goals name.
//
//   bench_tuic [MB per run] [seconds per UDP run] [rounds]
#include "bench/support/alloc_count.h"
#include "bench/support/harness.h"
#include "core/common/net/try_write.h"
#include "core/testing/quic_pki.h"
#include "core/transport/shadowquic/client.h"
#include "core/transport/shadowquic/server.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v5/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

using namespace veltrane;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Median;
using bench::Seconds;
namespace sq = veltrane::transport::shadowquic;
namespace tuic = veltrane::transport::tuic;

namespace {

const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

quic::Config Windows() {
  quic::Config c;
  c.enableDatagrams = true;
  c.initialStreamReceiveWindow = 16 << 20;
  c.maxStreamReceiveWindow = 32 << 20;
  c.initialConnectionReceiveWindow = 48 << 20;
  c.maxConnectionReceiveWindow = 64 << 20;
  c.maxIncomingStreams = 200;
  return c;
}

net::PacketConnPtr Udp(asio::any_io_executor ex) {
  auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
  if (!pc) std::abort();
  (*pc)->Socket().set_option(asio::ip::udp::socket::receive_buffer_size(4 << 20));
  (*pc)->Socket().set_option(asio::ip::udp::socket::send_buffer_size(4 << 20));
  return *pc;
}

// Reads c to its end, counting, then answers one byte.
asio::awaitable<void> Drain(net::ConnPtr c, std::atomic<uint64_t>* bytes) {
  std::vector<uint8_t> b(256 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    bytes->fetch_add(r.n, std::memory_order_relaxed);
    if (r.ec) break;
  }
  uint8_t one = 1;
  co_await c->Write(std::span(&one, 1));
  c->Close();
}

// The three servers on one thread.
struct Servers {
  asio::io_context io;
  quic::ListenerPtr plain;
  tuic::ServerPtr tuicServer;
  sq::ServerPtr sqServer;
  std::atomic<uint64_t> bytes{0}, packets{0};
  std::thread thread;

  Servers() {
    auto tls = testing::QuicCerts().Server("bench");
    plain = *quic::Listener::Listen(Udp(io.get_executor()), tls, Windows());
    asio::co_spawn(io, AcceptPlain(this), asio::detached);

    tuic::ServerOption to;
    to.TlsConfig = tls;
    to.QuicConfig = Windows();
    to.Users[kUser] = "pw";
    to.HandleTcpFn = [this](net::ConnPtr c, transport::socks5::Addr, std::string) -> asio::awaitable<Error> {
      asio::co_spawn(c->GetExecutor(), Drain(c, &bytes), asio::detached);
      co_return Error{};
    };
    // Taken as they arrive, as the listener does.
    to.TakeUdpFn = [this](tuic::ServerUDPPacket&) { packets.fetch_add(1, std::memory_order_relaxed); };
    tuicServer = *tuic::Server::New(std::move(to), Udp(io.get_executor()));
    asio::co_spawn(io, [s = tuicServer]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);

    sq::ServerOption so;
    so.TLSConfig = tls;
    so.QUICConfig = Windows();
    so.HandleTcpFn = [this](net::ConnPtr c, transport::socks5::Addr, std::string) -> asio::awaitable<Error> {
      asio::co_spawn(c->GetExecutor(), Drain(c, &bytes), asio::detached);
      co_return Error{};
    };
    // Taken as they arrive, as the listener does.
    so.TakeUdpFn = [this](sq::ServerUDPPacket&) { packets.fetch_add(1, std::memory_order_relaxed); };
    sqServer = *sq::Server::New(std::move(so), Udp(io.get_executor()));
    asio::co_spawn(io, [s = sqServer]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Servers() {
    asio::post(io, [this] {
      plain->Close();
      tuicServer->Close();
      sqServer->Close();
    });
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
  static asio::awaitable<void> AcceptPlain(Servers* s) {
    for (;;) {
      auto c = co_await s->plain->Accept();
      if (!c) co_return;
      asio::co_spawn(s->io, Streams(s, *c), asio::detached);
      asio::co_spawn(s->io, Datagrams(s, *c), asio::detached);
    }
  }
  static asio::awaitable<void> Streams(Servers* s, quic::ConnectionPtr c) {
    for (;;) {
      auto st = co_await c->AcceptStream();
      if (!st) co_return;
      asio::co_spawn(s->io, Drain(*st, &s->bytes), asio::detached);
    }
  }
  static asio::awaitable<void> Datagrams(Servers* s, quic::ConnectionPtr c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      s->packets.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

enum class Kind { plain, tuic, shadowquic };
const char* Name(Kind k) { return k == Kind::plain ? "plain QUIC" : k == Kind::tuic ? "TUIC v5" : "ShadowQUIC"; }

// The client side of one kind: a way to open a stream and a packet
// connection on one QUIC connection.
struct Client {
  Kind kind = Kind::plain;
  quic::ConnectionPtr conn;               // plain
  tuic::common::ClientPtr tuicTcp, tuicUdp;
  sq::ClientPtr shadow;

  asio::awaitable<Result<net::ConnPtr>> Stream() {
    auto dest = *transport::socks5::AddrFromName("sink.test", 9);
    switch (kind) {
      case Kind::plain: {
        auto s = co_await conn->OpenStream();
        if (!s) co_return s.error();
        co_return net::ConnPtr(*s);
      }
      case Kind::tuic: co_return co_await tuicTcp->DialContext(Context::Background(), dest);
      case Kind::shadowquic: co_return co_await shadow->DialContext(Context::Background(), dest);
    }
    co_return Error::New("no kind");
  }
};

asio::awaitable<Result<quic::ConnectionPtr>> DialTo(net::Address to) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await quic::Dial(Udp(ex), to, testing::QuicCerts().Client("bench"), Windows());
}

Client MakeClient(Kind k, Servers& s) {
  Client c;
  c.kind = k;
  auto dialer = [](net::Address to) {
    return [to](Context::Ptr) { return DialTo(to); };
  };
  if (k == Kind::tuic) {
    tuic::v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = "pw";
    o.MaxOpenStreams = 1000;
    o.MaxUdpRelayPacketSize = 1168;
    c.tuicTcp = tuic::v5::Client::New(o, false, dialer(s.tuicServer->Addr()));
    c.tuicUdp = tuic::v5::Client::New(o, true, dialer(s.tuicServer->Addr()));
  } else if (k == Kind::shadowquic) {
    c.shadow = sq::Client::New({.Dial = dialer(s.sqServer->Addr())});
  }
  return c;
}

// MB/s of total bytes over n streams at once.
double Bulk(Kind k, Servers& s, uint64_t total, int n) {
  asio::io_context io;
  double rate = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Client c = MakeClient(k, s);
        if (k == Kind::plain) {
          auto q = co_await DialTo(s.plain->Addr());
          if (!q) co_return;
          c.conn = *q;
        }
        // A first stream sets the connection up outside the clock.
        if (auto warm = co_await c.Stream()) (*warm)->Close();
        auto left = std::make_shared<int>(n);
        auto start = Clock::now();
        auto one = [](Client* c, uint64_t bytes, std::shared_ptr<int> left) -> asio::awaitable<void> {
          auto st = co_await c->Stream();
          if (st) {
            std::vector<uint8_t> chunk(64 * 1024, 0x5a);
            for (uint64_t sent = 0; sent < bytes; sent += chunk.size())
              if (auto awaited = co_await (*st)->Write(chunk); awaited.ec) break;
            (*st)->CloseWrite();
            uint8_t b;
            co_await net::ReadFull(**st, std::span(&b, 1));
            (*st)->Close();
          }
          --*left;
        };
        for (int i = 0; i < n; i++) asio::co_spawn(io, one(&c, total / n, left), asio::detached);
        asio::steady_timer t(io);
        while (*left > 0) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        rate = double(total) / 1e6 / Seconds(Clock::now() - start);
        if (c.conn) c.conn->CloseWithError(0, "");
        if (c.tuicTcp) c.tuicTcp->Close();
        if (c.tuicUdp) c.tuicUdp->Close();
        if (c.shadow) c.shadow->Close();
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run();
  return rate;
}

struct PPS {
  double pps = 0;
  double allocs = 0;      // per datagram delivered, both sides
  double allocsSent = 0;  // per datagram sent
};

// Sends 1000-byte datagrams until a time, in bursts of 32 with a turn for
// the connection's own work between them. Callbacks, not a coroutine:
// every co_await of an Asio operation costs a frame, which would count as
// the protocol's. A datagram the connection cannot take at once waits in a
// task of its own, as a writer would.
struct Sender : std::enable_shared_from_this<Sender> {
  Sender(asio::io_context& io, quic::ConnectionPtr conn, net::PacketConnPtr pc, std::span<const uint8_t> payload)
      : io(io),
        conn(std::move(conn)),
        pc(std::move(pc)),
        payload(payload.begin(), payload.end()),
        now(dynamic_cast<net::TryPacketWriter*>(this->pc.get())) {}
  void Start(Clock::time_point until) {
    end = until;
    Burst(32);
  }
  void Burst(int left) {
    if (left == 32 && Clock::now() >= end) return;
    for (; left > 0; left--) {
      sent++;
      if (!pc) {
        (void)conn->SendDatagram(payload);
      } else if (!(now && now->TryWriteTo(payload, to))) {
        asio::co_spawn(io, Slow(shared_from_this(), left - 1), asio::detached);
        return;
      }
    }
    asio::post(io, [s = shared_from_this()] { s->Burst(32); });
  }
  static asio::awaitable<void> Slow(std::shared_ptr<Sender> s, int left) {
    (void)co_await s->pc->WriteTo(s->payload, s->to);
    s->Burst(left > 0 ? left : 32);
  }

  asio::io_context& io;
  quic::ConnectionPtr conn;  // plain QUIC, else pc
  net::PacketConnPtr pc;
  std::vector<uint8_t> payload;
  net::TryPacketWriter* now;  // tried first where the connection can
  const net::Address to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
  Clock::time_point end;
  uint64_t sent = 0;
};

// Datagrams per second that reach the server over duration.
PPS Packets(Kind k, Servers& s, Clock::duration duration) {
  asio::io_context io;
  PPS out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Client c = MakeClient(k, s);
        net::PacketConnPtr pc;
        if (k == Kind::plain) {
          auto q = co_await DialTo(s.plain->Addr());
          if (!q) co_return;
          c.conn = *q;
        } else {
          auto ctx = Context::Background();
          Result<net::PacketConnPtr> p = net::PacketConnPtr();
          if (k == Kind::tuic) {
            p = co_await c.tuicUdp->ListenPacket(ctx);
          } else {
            p = co_await c.shadow->ListenPacket(ctx);
          }
          if (!p) {
            std::fprintf(stderr, "%s: %s\n", Name(k), p.error().Message().c_str());
            co_return;
          }
          pc = *p;
        }
        std::vector<uint8_t> payload(1000, 0x42);
        // One packet first: the binding (and its control record) is set up
        // outside the clock.
        if (pc) (void)co_await pc->WriteTo(payload, net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53}));
        asio::steady_timer t(io);
        // A first run outside the clock fills the queues once, so what is
        // counted is the steady state, not their first use.
        auto warm = std::make_shared<Sender>(io, c.conn, pc, payload);
        warm->Start(Clock::now() + 300ms);
        t.expires_after(500ms);
        co_await t.async_wait(asio::use_awaitable);
        auto sender = std::make_shared<Sender>(io, c.conn, pc, payload);
        const uint64_t before = s.packets.load(), allocsBefore = veltrane::bench::AllocCount();
        const auto start = Clock::now();
        sender->Start(start + duration);
        // The only wait of the measured run, for the sender and then the
        // datagrams still on their way.
        t.expires_at(start + duration + 200ms);
        co_await t.async_wait(asio::use_awaitable);
        const uint64_t sent = sender->sent;
        const uint64_t got = s.packets.load() - before;
        out.pps = double(got) / Seconds(duration);
        // Both sides' allocations over the datagrams that arrived, and over
        // those sent (the ones dropped on the way cost their sender too).
        const double allocs = double(veltrane::bench::AllocCount() - allocsBefore);
        out.allocs = got ? allocs / double(got) : 0;
        out.allocsSent = sent ? allocs / double(sent) : 0;
        if (pc) pc->Close();
        if (c.conn) c.conn->CloseWithError(0, "");
        if (c.tuicUdp) c.tuicUdp->Close();
        if (c.shadow) c.shadow->Close();
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int secs = argc > 2 ? std::atoi(argv[2]) : 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  Servers servers;
  const Kind kinds[] = {Kind::plain, Kind::tuic, Kind::shadowquic};
  for (int streams : {1, 100}) {
    std::vector<double> rate[3];
    for (int r = 0; r < rounds; r++)
      for (int k = 0; k < 3; k++) rate[k].push_back(Bulk(kinds[k], servers, mb << 20, streams));
    const double base = Median(rate[0]);
    std::printf("TCP, %d stream%s, %llu MB, median of %d:\n", streams, streams > 1 ? "s" : "",
                static_cast<unsigned long long>(mb), rounds);
    for (int k = 0; k < 3; k++)
      std::printf("  %-11s %8.1f MB/s  %.2fx\n", Name(kinds[k]), Median(rate[k]), base ? Median(rate[k]) / base : 0);
  }
  std::vector<double> pps[3], allocs[3], allocsSent[3];
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < 3; k++) {
      auto p = Packets(kinds[k], servers, std::chrono::seconds(secs));
      pps[k].push_back(p.pps);
      allocs[k].push_back(p.allocs);
      allocsSent[k].push_back(p.allocsSent);
    }
  const double base = Median(pps[0]);
  std::printf("UDP, 1000-byte datagrams, %d s, median of %d:\n", secs, rounds);
  for (int k = 0; k < 3; k++)
    std::printf("  %-11s %9.0f packets/s  %.2fx  allocations per datagram %.3f delivered, %.3f sent\n", Name(kinds[k]),
                Median(pps[k]), base ? Median(pps[k]) / base : 0, Median(allocs[k]), Median(allocsSent[k]));
  return 0;
}
