// The test-only VLESS server, built from the engine's VLESS units: TLS and
// a carrier (WebSocket, HTTP upgrade or gRPC) as asked, the request header
// read field by field and checked against the user, the response header,
// then TCP relayed to its destination, or datagrams relayed through a UDP
// socket as plain VLESS UDP, packet-addr (the marker destination) or XUDP
// (the Mux command). Each request is logged on stderr as
// "request cmd=<n> dest=<addr> flow=<flow> udp=<-|plain|packetaddr|xudp>".
// A request with the Vision flow is served through the flow (over TLS or
// the encryption layer).
// With VLESS_DECRYPTION set (a decryption text) the encryption layer's
// server handshake runs first, and "decrypted" is logged per stream.
// Usage: vless_server <port> <cert.pem> <key.pem> <uuid> [plain|tls] [tcp|ws|upgrade|grpc]
#include "core/common/http2/http2.h"
#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/x509.h"
#include "core/transport/gun/gun.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/outer.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "tests/support/carrier_server.h"
#include "tests/support/relay_server.h"
#include "tests/vmess/xudp_pumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace net = veltrane::net;
namespace s5 = veltrane::transport::socks5;
namespace vl = veltrane::transport::vless;
namespace vp = veltrane::transport::vmess::protocol;
using veltrane::Error;

namespace {

veltrane::utils::UUID g_user;
std::shared_ptr<const veltrane::tls::Config> g_tls;
std::string g_carrier = "tcp";

std::string ReadFile(const char* p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The request, one field at a time, as a server that trusts no length.
struct Header {
  vl::Request req;
  std::string dest;  // host:port; empty for Mux
};

asio::awaitable<veltrane::Result<Header>> ReadHeader(net::Conn& c) {
  Header h;
  uint8_t b[256];
  auto field = [&](size_t n) -> asio::awaitable<std::error_code> { co_return co_await net::ReadFull(c, {b, n}); };
  if (auto ec = co_await field(1)) co_return Error(ec);
  if (b[0] != vl::kVersion) co_return Error::Format("unknown version {}", b[0]);
  if (auto ec = co_await field(16)) co_return Error(ec);
  std::memcpy(h.req.id.bytes.data(), b, 16);
  if (h.req.id != g_user) co_return Error::Format("unknown user {}", h.req.id.String());
  if (auto ec = co_await field(1)) co_return Error(ec);
  const size_t n = b[0];
  if (auto ec = co_await field(n)) co_return Error(ec);
  auto addons = vl::DecodeAddons({b, n});
  if (!addons) co_return addons.error();
  h.req.addons = *addons;
  if (auto ec = co_await field(1)) co_return Error(ec);
  h.req.command = b[0];
  if (h.req.command == vl::kCommandMux) co_return h;
  if (h.req.command != vl::kCommandTCP && h.req.command != vl::kCommandUDP)
    co_return Error::Format("unknown command {}", h.req.command);
  if (auto ec = co_await field(3)) co_return Error(ec);
  const uint16_t port = uint16_t(b[0] << 8 | b[1]);
  const uint8_t atyp = b[2];
  veltrane::netip::IPAddr ip;
  std::string host;
  if (atyp == vl::kAtypIPv4) {
    if (auto ec = co_await field(4)) co_return Error(ec);
    ip = veltrane::netip::IPAddr::V4({b[0], b[1], b[2], b[3]});
  } else if (atyp == vl::kAtypIPv6) {
    if (auto ec = co_await field(16)) co_return Error(ec);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b, 16);
    ip = veltrane::netip::IPAddr::V6(a);
  } else if (atyp == vl::kAtypDomain) {
    if (auto ec = co_await field(1)) co_return Error(ec);
    const size_t len = b[0];
    if (auto ec = co_await field(len)) co_return Error(ec);
    host.assign(reinterpret_cast<const char*>(b), len);
  } else {
    co_return Error::Format("unknown address type {}", atyp);
  }
  if (host.empty()) {  // no conditional over strings in a coroutine (g++ 12)
    if (ip.Is4()) {
      host = ip.String();
    } else {
      host = "[" + ip.String() + "]";
    }
  }
  h.dest = host + ":" + std::to_string(port);
  h.req.dst.Port = port;
  co_return h;
}

// Datagrams of a packet connection to and from a UDP socket; the
// destination is each datagram's own (packet-addr) or the request's.
asio::awaitable<void> PumpUp(net::PacketConnPtr pc, std::shared_ptr<net::UdpConn> udp, std::optional<net::Address> dest) {
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) break;
    const net::Address to = dest ? *dest : d.from;
    co_await udp->WriteTo(d.payload.Bytes(), to);
  }
  udp->Close();
}

asio::awaitable<void> PumpDown(net::PacketConnPtr pc, std::shared_ptr<net::UdpConn> udp) {
  for (;;) {
    auto d = co_await udp->WaitReadFrom();
    if (d.ec) break;
    if (auto awaited = co_await pc->WriteTo(d.payload.Bytes(), d.from)) break;
  }
  pc->Close();
}

std::shared_ptr<veltrane::vless::encryption::ServerInstance> g_decryption;

asio::awaitable<void> ServeVless(net::ConnPtr c) {
  auto h = co_await ReadHeader(*c);
  if (!h) {
    std::fprintf(stderr, "refused: %s\n", h.error().Message().c_str());
    c->Close();
    co_return;
  }
  const uint8_t cmd = h->req.command;
  const bool packetAddr = cmd == vl::kCommandUDP && h->dest == std::string(vp::kPacketAddrDomain) + ":443";
  const char* udpMode = cmd == vl::kCommandTCP ? "-" : cmd == vl::kCommandMux ? "xudp" : packetAddr ? "packetaddr" : "plain";
  std::fprintf(stderr, "request cmd=%d dest=%s flow=%s udp=%s\n", cmd, h->dest.c_str(), h->req.addons.Flow.c_str(),
               udpMode);
  std::fflush(stderr);
  if (auto awaited = co_await c->Write(vl::kResponse); awaited.ec) co_return;
  if (h->req.addons.Flow == vl::kFlowVision) {
    // The flow's frames follow the response header inside the outer TLS.
    auto v = vl::vision::NewConn(c, c, g_user);
    if (!v) {
      std::fprintf(stderr, "vision: %s\n", v.error().Message().c_str());
      c->Close();
      co_return;
    }
    c = *v;
  }
  auto ex = co_await asio::this_coro::executor;
  if (cmd == vl::kCommandTCP) {
    co_await veltrane::testing::RelayTo(c, h->dest);
    co_return;
  }
  auto udp = net::UdpConn::Listen(ex, {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!udp) co_return;
  if (cmd == vl::kCommandMux) {
    asio::co_spawn(ex, veltrane::testing::xudp::XUDPDown(c, *udp), asio::detached);
    co_await veltrane::testing::xudp::XUDPUp(c, *udp);
    co_return;
  }
  // The server's side of the framing is the client's: the stream has no
  // header left to read.
  net::PacketConnPtr pc = vl::NewPacketConn(c, {});
  std::optional<net::Address> dest;
  if (packetAddr) {
    pc = vl::NewPacketAddrConn(pc);
  } else {
    dest = net::Address::ParseSocks(h->dest);
    dest = net::Address::UDP(dest->AddrPort());
  }
  pc = net::NewThreadSafePacketConn(pc);
  asio::co_spawn(ex, PumpDown(pc, *udp), asio::detached);
  co_await PumpUp(pc, *udp, dest);
}

// The layer of encryption, when configured, sits inside the carrier.
asio::awaitable<void> ServeDecrypted(net::ConnPtr c) {
  if (g_decryption) {
    auto d = co_await g_decryption->Handshake(c);
    if (!d) {
      std::fprintf(stderr, "decryption: %s\n", d.error().Message().c_str());
      c->Close();
      co_return;
    }
    std::fprintf(stderr, "decrypted\n");
    std::fflush(stderr);
    // Vision, if the request asks for it, runs over the layer.
    c = veltrane::transport::vless::EncryptedOuter(*d);
  }
  co_await ServeVless(c);
}

asio::awaitable<void> Serve(net::ConnPtr raw) {
  auto c = co_await veltrane::testing::AcceptTls(raw, g_tls);
  if (c) co_await veltrane::testing::ServeCarrier(c, g_carrier, ServeDecrypted);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Serve(*c), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> <uuid> [plain|tls] [tcp|ws|upgrade|grpc]\n", argv[0]);
    return 2;
  }
  g_user = veltrane::utils::UUIDMap(argv[4]);
  if (argc >= 7) g_carrier = argv[6];
  if (argc < 6 || std::string(argv[5]) != "plain") {
    auto cert = veltrane::tls::X509KeyPair(ReadFile(argv[2]), ReadFile(argv[3]));
    if (!cert) {
      std::fprintf(stderr, "certificate: %s\n", cert.error().Message().c_str());
      return 1;
    }
    auto cfg = std::make_shared<veltrane::tls::Config>();
    cfg->Certificates.push_back(*cert);
    cfg->NextProtos = {g_carrier == "grpc" ? "h2" : "http/1.1"};
    // VLESS_KEYLOG names a file for the outer TLS secrets (the tshark check).
    if (const char* path = std::getenv("VLESS_KEYLOG")) {
      auto out = std::make_shared<std::ofstream>(path, std::ios::app);
      cfg->KeyLogWriter = [out](std::string_view line) {
        *out << line;
        if (line.empty() || line.back() != '\n') *out << '\n';
        out->flush();
      };
    }
    g_tls = cfg;
  }
  asio::io_context io;
  if (const char* text = std::getenv("VLESS_DECRYPTION")) {
    auto d = veltrane::vless::encryption::NewServer(text, io.get_executor());
    if (!d || !*d) {
      std::fprintf(stderr, "decryption: %s\n", d ? "none" : d.error().Message().c_str());
      return 2;
    }
    g_decryption = *d;
  }
  auto l = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1),
                                                       static_cast<uint16_t>(std::stoi(argv[1]))});
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(*l), asio::detached);
  asio::signal_set sig(io, SIGTERM, SIGINT);
  sig.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
