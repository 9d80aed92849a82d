// The TUIC server as a program for the engine's tests, a thin user of
// core/transport/tuic's Server with versions 5 and 4 on one port: streams
// relayed to their destination, each UDP association through a socket of
// its own. Prints its port, then "stream <user>" for every stream.
// Usage: tuic_test_server PORT UUID PASSWORD TOKEN
#include "core/common/utils/uuid.h"
#include "core/testing/quic_pki.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/uot/uot.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace veltrane;
namespace tuic = veltrane::transport::tuic;

// One association: its socket, and the way back of its latest packet.
struct Assoc {
  std::shared_ptr<net::UdpConn> sock;
  std::function<asio::awaitable<Error>(std::vector<uint8_t>, net::Address)> back;
};

std::map<std::string, std::shared_ptr<Assoc>> g_assocs;

asio::awaitable<void> Replies(std::shared_ptr<Assoc> a) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await a->sock->ReadFrom(b);
    if (r.ec) co_return;
    (void)co_await a->back(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(r.n)), r.from);
  }
}

asio::awaitable<void> Packet(tuic::ServerUDPPacket p) {
  auto& a = g_assocs[p.Source.String()];
  if (!a) {
    // The executor is awaited on its own line: g++ 12 may destroy the
    // braced address of a statement holding a co_await twice.
    auto ex = co_await asio::this_coro::executor;
    auto s = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!s) co_return;
    a = std::make_shared<Assoc>();
    a->sock = *s;
    a->back = p.WriteBack;
    asio::co_spawn(a->sock->GetExecutor(), Replies(a), asio::detached);
  }
  a->back = p.WriteBack;
  (void)co_await a->sock->WriteTo(p.Data, transport::socks5::UDPAddr(p.Destination));
}

// UDP over a stream: each packet to its destination through one socket,
// the answers back with their sources.
asio::awaitable<void> UdpOverStream(net::PacketConnPtr pc) {
  auto sock = net::UdpConn::Listen(pc->GetExecutor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!sock) co_return;
  auto back = [](net::PacketConnPtr pc, std::shared_ptr<net::UdpConn> sock) -> asio::awaitable<void> {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await sock->ReadFrom(b);
      if (r.ec) co_return;
      if (auto awaited = co_await pc->WriteTo(std::span(b).first(r.n), r.from)) co_return;
    }
  };
  asio::co_spawn(pc->GetExecutor(), back(pc, *sock), asio::detached);
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (r.ec) break;
    (void)co_await (*sock)->WriteTo(std::span(b).first(r.n), r.from);
  }
  (*sock)->Close();
  pc->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT UUID PASSWORD TOKEN\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  tuic::ServerOption opt;
  opt.TlsConfig = testing::QuicCerts().Server();
  auto uuid = utils::ParseUUID(argv[2]);
  if (!uuid) return 2;
  opt.Users[uuid->bytes] = argv[3];
  opt.Tokens = {tuic::v4::GenTKN(argv[4])};
  opt.HandleTcpFn = [](net::ConnPtr c, transport::socks5::Addr dest, std::string user) -> asio::awaitable<Error> {
    std::printf("stream %s\n", user.empty() ? "-" : user.c_str());
    std::fflush(stdout);
    const std::string to = transport::socks5::String(dest);
    if (int v = transport::uot::MagicVersion(to.substr(0, to.rfind(':'))))
      asio::co_spawn(c->GetExecutor(), UdpOverStream(transport::uot::NewServerConn(c, v)), asio::detached);
    else
      asio::co_spawn(c->GetExecutor(), testing::RelayTo(c, to), asio::detached);
    co_return Error{};
  };
  opt.HandleUdpFn = Packet;
  auto pc = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), uint16_t(std::stoi(argv[1]))});
  if (!pc) {
    std::fprintf(stderr, "listen: %s\n", pc.error().Message().c_str());
    return 1;
  }
  auto server = tuic::Server::New(std::move(opt), *pc);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned((*server)->Addr().Port()));
  std::fflush(stdout);
  asio::co_spawn(io, [s = *server]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
  io.run();
}
