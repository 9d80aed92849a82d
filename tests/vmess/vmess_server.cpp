// The test-only VMess server, built from the engine's VMess units: TLS and
// WebSocket as asked, the sealed request checked against the user (AEAD, or
// the legacy form when the user has alternative ids), then TCP relayed to
// its destination, or datagrams relayed through a UDP socket as plain VMess
// UDP, packet-addr (the marker destination) or XUDP (the Mux command).
// Each request is logged on stderr as "request cmd=<n> sec=<n> opt=<hex>
// dest=<addr> aead=<0|1> with-payload=<0|1> udp=<plain|packetaddr|xudp>".
// The HTTP carriers log what their requests named: "h2 request <method>
// <authority> <path>", "http request <request line> host=<host>" and the
// gun streams "grpc request <path>".
// With the mkcp carrier the server takes mKCP conversations on the UDP port
// instead, under the seed, header and congestion given after it ("-" for
// none).
// With the zorev carrier it serves mekya on the TCP port (plain HTTP/1.1
// or h2c: a TLS front such as nginx sits before it) and logs "zorev
// conversation <n>" per mKCP conversation; the response limits follow it.
// Usage: vmess_server <port> <cert.pem> <key.pem> <uuid> <alterIds> [plain|tls]
//        [tcp|ws|upgrade|h2|http|grpc|mkcp [seed header congestion]
//         |zorev [max-write-duration-ms packet-writing-buffer max-simultaneous max-write-size]]
#include "core/common/http2/http2.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/x509.h"
#include "core/transport/gun/gun.h"
#include "core/transport/mkcp/mkcp.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/zorev/server.h"
#include "tests/support/carrier_server.h"
#include "tests/support/relay_server.h"
#include "tests/vmess/xudp_pumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace net = veltrane::net;
namespace s5 = veltrane::transport::socks5;
namespace vp = veltrane::transport::vmess::protocol;
using veltrane::Error;

namespace {

vp::UserTable g_users;
std::set<std::vector<uint8_t>> g_seen;
std::shared_ptr<const veltrane::tls::Config> g_tls;
std::string g_carrier = "tcp";

std::string ReadFile(const char* p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One datagram per chunk, to the request's destination or, with
// packet-addr, to each datagram's own address.
asio::awaitable<void> ChunkUp(net::ConnPtr s, std::shared_ptr<net::UdpConn> udp, net::Address dest, bool packetAddr) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await vp::ReadChunkPacket(*s, b);
    if (!n) break;
    std::span<const uint8_t> payload(b.data(), *n);
    net::Address to = dest;
    if (packetAddr) {
      auto p = vp::ParsePacketAddr(payload);
      if (!p) continue;
      to = p->addr;
      payload = payload.subspan(p->offset);
    }
    co_await udp->WriteTo(payload, to);
  }
  udp->Close();
}

asio::awaitable<void> ChunkDown(net::ConnPtr s, std::shared_ptr<net::UdpConn> udp, bool packetAddr) {
  for (;;) {
    auto d = co_await udp->WaitReadFrom();
    if (d.ec) break;
    std::vector<uint8_t> out;
    if (packetAddr) {
      if (vp::AppendPacketAddr(out, d.from, d.payload.Bytes())) continue;
    } else {
      out.assign(d.payload.Bytes().begin(), d.payload.Bytes().end());
    }
    if (auto awaited = co_await s->Write(out); awaited.ec) break;
  }
  s->Close();
}

void Log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// first: bytes already read behind a carrier's head.
asio::awaitable<void> ServeVmess(net::ConnPtr c, std::string first = {});

// The HTTP/1.1 obfuscation: one request head (its body is the stream's
// first bytes), one response head, then the raw stream.
asio::awaitable<void> ServeHTTP(net::ConnPtr c) {
  std::string head;
  std::vector<uint8_t> b(4096);
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    auto r = co_await c->Read(b);
    if (r.ec || head.size() > 65536) co_return;
    head.append(reinterpret_cast<const char*>(b.data()), r.n);
    end = head.find("\r\n\r\n");
  }
  std::string host;
  for (size_t p = head.find("\r\n"); p < end; p = head.find("\r\n", p + 2)) {
    if (head.compare(p + 2, 5, "Host:") == 0) host = head.substr(p + 8, head.find("\r\n", p + 2) - p - 8);
  }
  Log("http request " + head.substr(0, head.find("\r\n")) + " host=" + host);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  if (auto awaited = co_await c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}); awaited.ec) co_return;
  co_await ServeVmess(c, head.substr(end + 4));
}

asio::awaitable<void> Serve(net::ConnPtr raw) {
  auto c = co_await veltrane::testing::AcceptTls(raw, g_tls);
  if (!c) co_return;
  if (g_carrier == "h2") {
    auto session = veltrane::http2::Session::Server(c, {}, [](veltrane::http2::StreamPtr s) -> asio::awaitable<void> {
      const auto& req = s->Request();
      Log("h2 request " + req.method + " " + req.authority + " " + req.path);
      s->Respond(200, {});
      co_await ServeVmess(s);
    });
    co_await session->Wait();
    co_return;
  }
  if (g_carrier == "grpc") {
    auto handler = veltrane::transport::gun::NewServerHandler(
        "GunService", nullptr, [](net::ConnPtr s) { return ServeVmess(std::move(s)); });
    auto session = veltrane::http2::Session::Server(c, {}, [handler](veltrane::http2::StreamPtr s) {
      Log("grpc request " + s->Request().path);
      return handler(std::move(s));
    });
    co_await session->Wait();
    co_return;
  }
  if (g_carrier == "http") co_return co_await ServeHTTP(c);
  const bool stream = g_carrier == "tcp" || g_carrier == "mkcp" || g_carrier == "zorev";
  co_await veltrane::testing::ServeCarrier(c, stream ? "tcp" : g_carrier,
                                           [](net::ConnPtr s) { return ServeVmess(std::move(s)); });
}

asio::awaitable<void> ServeVmess(net::ConnPtr c, std::string first) {
  std::vector<uint8_t> in(std::max<size_t>(4096, first.size() + 1));
  std::memcpy(in.data(), first.data(), first.size());
  size_t have = first.size();
  vp::ParsedRequest req;
  auto seen = [](std::span<const uint8_t, 16> id) { return !g_seen.insert({id.begin(), id.end()}).second; };
  for (bool pending = have > 0; req.size == 0; pending = false) {
    if (!pending) {
      auto r = co_await c->Read(std::span<uint8_t>(in).subspan(have));
      if (r.ec) co_return;
      have += r.n;
    }
    auto p = vp::ParseSealedRequest(std::span<const uint8_t>(in).first(have), g_users, Now(), seen);
    if (!p) {
      std::fprintf(stderr, "refused: %s\n", p.error().Message().c_str());
      c->Close();
      co_return;
    }
    if (p->size == 0 && have == in.size()) co_return;
    req = *p;
  }
  const auto& h = req.header;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string dest;
  if (!h.addr.empty()) dest = s5::String(h.addr);
  const bool packetAddr = h.command == vp::kCommandUDP && dest == std::string(vp::kPacketAddrDomain) + ":443";
  const char* udpMode = h.command == vp::kCommandMux ? "xudp" : packetAddr ? "packetaddr" : "plain";
  std::fprintf(stderr, "request cmd=%d sec=%d opt=%x dest=%s aead=%d with-payload=%d udp=%s\n", h.command,
               int(h.security), h.option, dest.c_str(), req.aead ? 1 : 0, have > req.size ? 1 : 0,
               h.command == vp::kCommandTCP ? "-" : udpMode);
  std::fflush(stderr);
  auto s = vp::NewServerConn(c, req, std::vector<uint8_t>(in.begin() + req.size, in.begin() + have));
  auto ex = co_await asio::this_coro::executor;
  if (h.command != vp::kCommandTCP) {
    auto udp = net::UdpConn::Listen(ex, {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) co_return;
    if (h.command == vp::kCommandMux) {
      asio::co_spawn(ex, veltrane::testing::xudp::XUDPDown(s, *udp), asio::detached);
      co_await veltrane::testing::xudp::XUDPUp(s, *udp);
    } else {
      asio::co_spawn(ex, ChunkDown(s, *udp, packetAddr), asio::detached);
      co_await ChunkUp(s, *udp, s5::UDPAddr(h.addr), packetAddr);
    }
    co_return;
  }
  co_await veltrane::testing::RelayTo(s, dest);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Serve(*c), asio::detached);
  }
}

template <typename L>
asio::awaitable<void> AcceptMkcp(std::shared_ptr<L> l, std::string what) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Log(what + " conversation " + std::to_string(std::dynamic_pointer_cast<veltrane::transport::mkcp::Conn>(*c)->Conversation()));
    asio::co_spawn(co_await asio::this_coro::executor, Serve(*c), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> <uuid> <alterIds> [plain|tls] [tcp|ws|upgrade|h2|http|grpc]\n",
                 argv[0]);
    return 2;
  }
  g_users.Add(veltrane::utils::UUIDMap(argv[4]), uint16_t(std::stoi(argv[5])));
  if (argc < 7 || std::string(argv[6]) != "plain") {
    auto cert = veltrane::tls::X509KeyPair(ReadFile(argv[2]), ReadFile(argv[3]));
    if (!cert) {
      std::fprintf(stderr, "certificate: %s\n", cert.error().Message().c_str());
      return 1;
    }
    auto cfg = std::make_shared<veltrane::tls::Config>();
    cfg->Certificates.push_back(*cert);
    if (argc >= 8) g_carrier = argv[7];
    cfg->NextProtos = {(g_carrier == "h2" || g_carrier == "grpc") ? "h2" : "http/1.1"};
    g_tls = cfg;
  }
  if (argc >= 8) g_carrier = argv[7];
  asio::io_context io;
  const veltrane::netip::AddrPort at{veltrane::netip::IPAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(argv[1]))};
  if (g_carrier == "mkcp") {
    veltrane::transport::mkcp::Config cfg;
    auto arg = [&](int i) { return argc > i && std::string(argv[i]) != "-" ? std::string(argv[i]) : std::string(); };
    cfg.Seed = arg(8);
    cfg.Header = arg(9);
    cfg.Congestion = arg(10) == "1";
    auto udp = net::UdpConn::Listen(io.get_executor(), at);
    if (!udp) {
      std::fprintf(stderr, "listen: %s\n", udp.error().Message().c_str());
      return 1;
    }
    auto l = veltrane::transport::mkcp::Listen(*udp, cfg);
    if (!l) return 1;
    asio::co_spawn(io, AcceptMkcp(*l, "mkcp"), asio::detached);
    // A TCP twin on the same port says the server is up.
    auto ready = net::TcpListener::Listen(io.get_executor(), at);
    asio::signal_set sig(io, SIGTERM, SIGINT);
    sig.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
  }
  if (g_carrier == "zorev") {
    auto arg = [&](int i, int64_t def) { return argc > i ? int64_t(std::stoll(argv[i])) : def; };
    veltrane::transport::zorev::Config cfg;
    cfg.MaxWriteDurationMs = arg(8, 30000);
    cfg.PacketWritingBuffer = arg(9, 1024);
    cfg.MaxSimultaneousWriteConnection = arg(10, 0);
    cfg.MaxWriteSize = arg(11, 0);
    auto tcp = net::TcpListener::Listen(io.get_executor(), at);
    if (!tcp) {
      std::fprintf(stderr, "listen: %s\n", tcp.error().Message().c_str());
      return 1;
    }
    auto l = veltrane::transport::zorev::Listener::Listen(veltrane::Context::Background(), io.get_executor(), *tcp, cfg);
    if (!l) return 1;
    asio::co_spawn(io, AcceptMkcp(*l, "zorev"), asio::detached);
    asio::signal_set sig(io, SIGTERM, SIGINT);
    sig.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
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
