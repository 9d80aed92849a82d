// The test-only multiplexing server: serves mux sessions on a TCP address
// and relays each stream to its destination (TCP, or UDP datagrams). A
// second port answers one line of counts:
//   sessions=<n> streams=<total> peak=<most streams live at once on one session>
// and a third one, when given, answers "idle" once no stream is being
// relayed: every stream before has ended on this side too.
// Usage: mux_server <ip> <port> <stats port> [<idle port>]
#include "core/common/net/relay.h"
#include "tests/support/relay_server.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace mux = veltrane::transport::mux;
namespace net = veltrane::net;
namespace s5 = veltrane::transport::socks5;
using veltrane::Error;

namespace {

std::atomic<int> g_sessions{0};
std::atomic<int> g_streams{0};
std::atomic<int> g_peak{0};
// Streams being handled, and the idle port's callers waiting for none.
int g_live = 0;
std::vector<net::ConnPtr> g_idle_waiters;

asio::awaitable<void> AnswerIdle(net::ConnPtr c) {
  static const std::string kIdle = "idle\n";
  co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kIdle.data()), kIdle.size()));
  c->Close();
}

void StreamEnded(const asio::any_io_executor& ex) {
  if (--g_live > 0) return;
  for (auto& c : g_idle_waiters) asio::co_spawn(ex, AnswerIdle(std::move(c)), asio::detached);
  g_idle_waiters.clear();
}

struct SessionCount {
  std::atomic<int> live{0};
};

void Peak(int n) {
  int p = g_peak.load();
  while (n > p && !g_peak.compare_exchange_weak(p, n)) {
  }
}

// Each datagram goes where it says (packet-address streams), else to the
// request's destination; answers carry where they came from.
asio::awaitable<void> PumpUp(net::PacketConnPtr stream, std::shared_ptr<net::UdpConn> udp) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await stream->ReadFrom(b);
    if (r.ec) break;
    co_await udp->WriteTo(std::span(b).first(r.n), r.from);
  }
  udp->Close();
}

asio::awaitable<void> PumpDown(net::PacketConnPtr stream, std::shared_ptr<net::UdpConn> udp) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await udp->ReadFrom(b);
    if (r.ec) break;
    if (auto ec = co_await stream->WriteTo(std::span(b).first(r.n), r.from)) break;
  }
  stream->Close();
}

asio::awaitable<void> Handle(net::ConnPtr stream, mux::StreamRequest req, std::shared_ptr<SessionCount> count) {
  int live = ++count->live;
  Peak(live);
  ++g_streams;
  ++g_live;
  std::string text = s5::String(req.destination);
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  if (req.flags & mux::FlagUDP) {
    auto ip = veltrane::netip::IPAddr::Parse(host);
    auto ex = co_await asio::this_coro::executor;
    auto udp = ip ? net::UdpConn::Listen(ex, {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0})
                  : veltrane::Result<std::shared_ptr<net::UdpConn>>(Error::New("not an IP"));
    if (!udp) {
      co_await mux::WriteStatus(*stream, udp.error());
    } else {
      co_await mux::WriteStatus(*stream, {});
      auto to = net::Address::UDP({*ip, port});
      auto pc = mux::NewStreamPacketConn(stream, (req.flags & mux::FlagPacketAddr) != 0, to);
      asio::co_spawn(ex, PumpDown(pc, *udp), asio::detached);
      co_await PumpUp(pc, *udp);
    }
  } else {
    auto up = co_await veltrane::testing::DialTcp(host, port);
    if (!up) {
      co_await mux::WriteStatus(*stream, up.error());
    } else {
      auto ec = co_await mux::WriteStatus(*stream, {});
      if (!ec) co_await net::Relay(stream, *up);
    }
  }
  --count->live;
  StreamEnded(co_await asio::this_coro::executor);
}

asio::awaitable<void> ServeConn(net::ConnPtr c) {
  auto count = std::make_shared<SessionCount>();
  // The receiver, the options and the session hook are named first: g++ 12
  // may destroy temporaries built inside a co_await twice.
  mux::StreamReceiver receiver = [count](net::ConnPtr s, mux::StreamRequest req) {
    asio::co_spawn(s->GetExecutor(), Handle(s, std::move(req), count), asio::detached);
  };
  mux::SessionConfig cfg;
  std::function<void(const mux::SessionPtr&)> onSession = [](const mux::SessionPtr&) { ++g_sessions; };
  co_await mux::Serve(c, std::move(receiver), std::move(cfg), std::move(onSession));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, ServeConn(*c), asio::detached);
  }
}

asio::awaitable<void> StatsLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    std::string line = "sessions=" + std::to_string(g_sessions.load()) + " streams=" + std::to_string(g_streams.load()) +
                       " peak=" + std::to_string(g_peak.load()) + "\n";
    co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    (*c)->Close();
  }
}

asio::awaitable<void> IdleLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    if (g_live == 0) {
      asio::co_spawn(co_await asio::this_coro::executor, AnswerIdle(*c), asio::detached);
    } else {
      g_idle_waiters.push_back(*c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <ip> <port> <stats port> [<idle port>]\n", argv[0]);
    return 2;
  }
  auto ip = veltrane::netip::IPAddr::Parse(argv[1]);
  if (!ip) return 2;
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {*ip, static_cast<uint16_t>(std::stoi(argv[2]))});
  auto stats = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1),
                                                           static_cast<uint16_t>(std::stoi(argv[3]))});
  if (!l || !stats) {
    std::fprintf(stderr, "listen: %s\n", (!l ? l.error() : stats.error()).Message().c_str());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(*l), asio::detached);
  asio::co_spawn(io, StatsLoop(*stats), asio::detached);
  if (argc == 5) {
    auto idle = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1),
                                                            static_cast<uint16_t>(std::stoi(argv[4]))});
    if (!idle) {
      std::fprintf(stderr, "listen: %s\n", idle.error().Message().c_str());
      return 1;
    }
    asio::co_spawn(io, IdleLoop(*idle), asio::detached);
  }
  asio::signal_set sig(io, SIGTERM, SIGINT);
  sig.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
