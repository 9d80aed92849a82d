// The ShadowQUIC server as a program for the engine's tests, a thin user of
// core/transport/shadowquic's Server with JLS (user alice, "sq-pass"): streams relayed to their target,
// each association's packets through a socket of its own. Prints its port,
// then "brutal <rate>" once a connection negotiated Brutal.
// Usage: shadowquic_test_server PORT
#include "core/testing/quic_pki.h"
#include "core/transport/jls/quic.h"
#include "core/transport/shadowquic/server.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace veltrane;
namespace sq = veltrane::transport::shadowquic;

struct Assoc {
  std::shared_ptr<net::UdpConn> sock;
  sq::AssociationPtr back;
};
std::map<std::string, std::shared_ptr<Assoc>> g_assocs;

asio::awaitable<void> Replies(std::shared_ptr<Assoc> a) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await a->sock->ReadFrom(b);
    if (r.ec || a->back->Closed()) co_return;
    (void)co_await a->back->WriteTo(std::span(b).first(r.n), r.from);
  }
}

asio::awaitable<void> Packet(sq::ServerUDPPacket p) {
  auto& a = g_assocs[p.source.String()];
  if (!a) {
    // The executor is awaited on its own line: g++ 12 may destroy the
    // braced address of a statement holding a co_await twice.
    auto ex = co_await asio::this_coro::executor;
    auto s = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!s) co_return;
    a = std::make_shared<Assoc>(Assoc{*s, p.assoc});
    asio::co_spawn(a->sock->GetExecutor(), Replies(a), asio::detached);
  }
  (void)co_await a->sock->WriteTo(p.data.Bytes(), transport::socks5::UDPAddr(*p.destination));
}

// Reports each connection's controller once it is Brutal.
asio::awaitable<void> Watch(sq::ConnStatePtr s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 200 && !s->Ctx()->Done(); i++) {
    auto c = s->CurrentController();
    if (c.name == "brutal") {
      std::printf("brutal %llu\n", static_cast<unsigned long long>(c.rate));
      std::fflush(stdout);
      co_return;
    }
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  sq::ServerOption opt;
  opt.TLSConfig = testing::QuicCerts().Server();
  // JLS with one user; a stranger is dropped (no upstream here).
  auto engine = transport::jls::NewQUICServerEngine({"localhost", {{"alice", "sq-pass"}}});
  if (!engine) {
    std::fprintf(stderr, "jls: %s\n", engine.error().Message().c_str());
    return 1;
  }
  opt.TLSConfig.engine = *engine;
  opt.HandleTcpFn = [](net::ConnPtr c, transport::socks5::Addr dest, std::string) -> asio::awaitable<Error> {
    asio::co_spawn(c->GetExecutor(), testing::RelayTo(c, transport::socks5::String(dest)), asio::detached);
    co_return Error{};
  };
  opt.HandleUdpFn = Packet;
  auto pc = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), uint16_t(std::stoi(argv[1]))});
  if (!pc) {
    std::fprintf(stderr, "listen: %s\n", pc.error().Message().c_str());
    return 1;
  }
  auto server = sq::Server::New(std::move(opt), *pc);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned((*server)->Addr().Port()));
  std::fflush(stdout);
  auto serve = [](sq::ServerPtr s) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await s->Listener()->Accept();
      if (!c) co_return;
      auto state = s->ServeConnection(*c);
      asio::co_spawn(state->Conn()->GetExecutor(), Watch(state), asio::detached);
    }
  };
  asio::co_spawn(io, serve(*server), asio::detached);
  io.run();
}
