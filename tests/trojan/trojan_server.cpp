// The test-only Trojan server, built from the engine's Trojan reader and
// packet connection: TLS with the given certificate, the header checked
// against the password's key, then TCP relayed to its destination or
// datagrams relayed through a UDP socket. With "ws" the Trojan stream runs
// inside a WebSocket (or HTTP-upgrade) connection behind the TLS.
// With "grpc" it runs in gun streams (service GunService) of an HTTP/2
// server behind the TLS (ALPN h2), or in the clear (prior knowledge).
// With a Shadowsocks method and password, a Shadowsocks stream runs inside
// (Trojan's ss-opts) and carries the Trojan header.
// Usage: trojan_server <port> <cert.pem> <key.pem> <password> [plain|tls|reality:<key>:<dest>] [tcp|ws|upgrade|grpc] [method:password]
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/x509.h"
#include "core/listener/reality/reality.h"
#include "core/transport/gun/gun.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/trojan/trojan.h"
#include "tests/support/carrier_server.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace net = veltrane::net;
namespace s5 = veltrane::transport::socks5;
namespace tj = veltrane::transport::trojan;
using veltrane::Error;

namespace {

tj::Key g_key;
std::shared_ptr<const veltrane::tls::Config> g_tls;
std::string g_carrier = "tcp";
veltrane::transport::shadowsocks::core::CipherPtr g_ss;
std::string g_reality;

std::string ReadFile(const char* p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

asio::awaitable<void> PumpUp(net::PacketConnPtr stream, std::shared_ptr<net::UdpConn> udp) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await stream->ReadFrom(b);
    if (r.ec) {
      if (r.ec != veltrane::NetErrc::eof) std::fprintf(stderr, "udp: %s\n", r.ec.message().c_str());
      break;
    }
    // Names are resolved here only as far as IP literals go.
    net::Address to = r.from.IP().IsValid() ? net::Address::UDP(r.from.AddrPort()) : net::Address{};
    if (to.IsValid()) co_await udp->WriteTo(std::span(b).first(r.n), to);
  }
  udp->Close();
}

asio::awaitable<void> PumpDown(net::PacketConnPtr stream, std::shared_ptr<net::UdpConn> udp) {
  for (;;) {
    auto d = co_await udp->WaitReadFrom();
    if (d.ec) break;
    if (auto awaited = co_await stream->WriteTo(d.payload.Bytes(), d.from)) break;
  }
  stream->Close();
}

asio::awaitable<void> ServeTrojan(net::ConnPtr c);

asio::awaitable<void> Serve(net::ConnPtr raw) {
  auto c = co_await veltrane::testing::AcceptTls(raw, g_tls);
  if (c) co_await veltrane::testing::ServeCarrier(c, g_carrier, ServeTrojan);
}

asio::awaitable<void> ServeTrojan(net::ConnPtr c) {
  if (g_ss) c = g_ss->StreamConn(c);
  auto h = co_await tj::ReadHeader(*c);
  if (!h || h->key != g_key) {
    std::fprintf(stderr, "refused: %s\n", h ? "wrong key" : h.error().Message().c_str());
    c->Close();
    co_return;
  }
  if (h->command == tj::CommandUDP) {
    // The executor is awaited on its own line: g++ 12 may destroy the
    // braced address of a statement holding a co_await twice.
    auto ex = co_await asio::this_coro::executor;
    auto udp = net::UdpConn::Listen(ex, {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) co_return;
    auto pc = tj::NewPacketConn(c, true);
    asio::co_spawn(co_await asio::this_coro::executor, PumpDown(pc, *udp), asio::detached);
    co_await PumpUp(pc, *udp);
    co_return;
  }
  co_await veltrane::testing::RelayTo(c, s5::String(h->addr));
}

asio::awaitable<void> AcceptLoop(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Serve(*c), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> <password> [plain|tls|reality:<key>:<dest>] [tcp|ws|upgrade|grpc]\n", argv[0]);
    return 2;
  }
  g_key = tj::NewKey(argv[4]);
  if (argc >= 6 && std::string(argv[5]).rfind("reality:", 0) == 0) {
    g_reality = argv[5];
  } else if (argc < 6 || std::string(argv[5]) != "plain") {
    auto cert = veltrane::tls::X509KeyPair(ReadFile(argv[2]), ReadFile(argv[3]));
    if (!cert) {
      std::fprintf(stderr, "certificate: %s\n", cert.error().Message().c_str());
      return 1;
    }
    auto cfg = std::make_shared<veltrane::tls::Config>();
    cfg->Certificates.push_back(*cert);
    cfg->NextProtos = {(argc >= 7 && std::string(argv[6]) == "grpc") ? "h2" : "http/1.1"};
    g_tls = cfg;
  }
  if (argc >= 7) g_carrier = argv[6];
  if (argc >= 8) {
    std::string ss = argv[7];
    auto colon = ss.find(':');
    auto c = veltrane::transport::shadowsocks::core::PickCipher(ss.substr(0, colon), {}, ss.substr(colon + 1));
    if (!c) {
      std::fprintf(stderr, "ss: %s\n", c.error().Message().c_str());
      return 2;
    }
    g_ss = *c;
  }
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1),
                                                       static_cast<uint16_t>(std::stoi(argv[1]))});
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  net::ListenerPtr accepted = *l;
  if (!g_reality.empty()) {
    // "reality:<private key>:<dest>": clients naming reality.test with short
    // ID a1b2 get the protocol; others are relayed to dest.
    const auto second = g_reality.find(':', 8);
    veltrane::listener::reality::Config rc;
    rc.PrivateKey = g_reality.substr(8, second - 8);
    rc.Dest = g_reality.substr(second + 1);
    rc.ShortID = {"a1b2"};
    rc.ServerNames = {"reality.test"};
    auto b = veltrane::listener::reality::Build(rc, [](veltrane::Context::Ptr, std::string address)
                                                         -> asio::awaitable<veltrane::Result<net::ConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      const auto to = net::Address::ParseSocks(address).AddrPort();
      auto c = co_await net::DialTCP(ex, to);
      if (!c) co_return c.error();
      co_return net::ConnPtr(*c);
    });
    if (!b) {
      std::fprintf(stderr, "reality: %s\n", b.error().Message().c_str());
      return 1;
    }
    accepted = (*b)->NewListener(accepted);
  }
  asio::co_spawn(io, AcceptLoop(accepted), asio::detached);
  asio::signal_set sig(io, SIGTERM, SIGINT);
  sig.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
