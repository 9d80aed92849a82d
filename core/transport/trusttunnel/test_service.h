// Test-side pieces around the TrustTunnel Service: its TLS configuration
// (a leaf for "tt.example"), a handler that relays tunnels to their real
// destinations (TCP by a plain dial, datagrams through a UDP socket of
// their own), and a service started on loopback TCP and, when asked, UDP.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/config.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/transport/trusttunnel/server.h"
#include "core/transport/tuic/common/quic.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::trusttunnel::testutil {

inline std::shared_ptr<tls::Config> ServerTLS(std::vector<std::string> alpn = {}) {
  auto leaf = tls::testcerts::MakeLeaf("tt.example", {"tt.example"}, nullptr);
  auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
  auto cfg = std::make_shared<tls::Config>();
  if (cert) cfg->Certificates.push_back(*cert);
  cfg->NextProtos = std::move(alpn);
  return cfg;
}

class RelayHandler : public Handler {
 public:
  std::atomic<int> streams{0}, associations{0};

  asio::awaitable<Error> NewConnection(Context::Ptr, net::ConnPtr c, InboundInfo m) override {
    streams++;
    auto ex = co_await asio::this_coro::executor;
    const auto to = m.Destination.AddrPort();
    auto remote = co_await net::DialTCP(ex, to);
    if (!remote) {
      c->Close();
      co_return remote.error();
    }
    co_await net::Relay(c, *remote);
    co_return Error{};
  }

  asio::awaitable<Error> NewPacketConnection(Context::Ptr, net::PacketConnPtr pc, InboundInfo m) override {
    associations++;
    const bool v6 = m.Destination.IP().Is6();
    auto udp = net::UdpConn::Listen(co_await asio::this_coro::executor,
                                    {v6 ? netip::IPAddr::V6({}) : netip::IPAddr::V4(0, 0, 0, 0), 0});
    if (!udp) {
      pc->Close();
      co_return udp.error();
    }
    net::PacketConnPtr sock = *udp;
    auto replies = [](net::PacketConnPtr sock, net::PacketConnPtr pc) -> asio::awaitable<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await sock->ReadFrom(b);
        if (r.ec) co_return;
        if (auto awaited = co_await pc->WriteTo(std::span(b).first(r.n), r.from)) co_return;
      }
    };
    runtime::Spawn(co_await asio::this_coro::executor, replies(sock, pc), "trusttunnel test replies");
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
      (void)co_await sock->WriteTo(std::span(b).first(r.n), net::Address::UDP(r.from.AddrPort()));
    }
    sock->Close();
    pc->Close();
    co_return Error{};
  }
};

// Echoes streams and datagrams (each back from the destination it was
// sent to) and keeps what it was handed. With stash, it keeps the tunnel
// and returns at once, as a handler whose relay outlives its call.
class EchoHandler : public Handler {
 public:
  std::vector<InboundInfo> seen;
  bool stash = false;
  net::ConnPtr stashedConn;
  net::PacketConnPtr stashedPacket;

  asio::awaitable<Error> NewConnection(Context::Ptr, net::ConnPtr c, InboundInfo m) override {
    seen.push_back(m);
    if (stash) {
      stashedConn = c;
      co_return Error{};
    }
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n) {
        if (auto awaited = co_await c->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
      if (r.ec) break;
    }
    c->Close();
    co_return Error{};
  }
  asio::awaitable<Error> NewPacketConnection(Context::Ptr, net::PacketConnPtr pc, InboundInfo m) override {
    seen.push_back(m);
    if (stash) {
      stashedPacket = pc;
      co_return Error{};
    }
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
      if (auto awaited = co_await pc->WriteTo(std::span(b).first(r.n), r.from)) break;
    }
    pc->Close();
    co_return Error{};
  }
};

// QUIC sockets for the client: a fresh UDP socket per dial.
class UdpPacketDialer : public tuic::common::PacketDialer {
 public:
  explicit UdpPacketDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string, std::string,
                                                          netip::AddrPort remote) override {
    auto pc = net::UdpConn::Listen(ex_, {remote.addr.Is4() ? netip::IPAddr::V4(0, 0, 0, 0) : netip::IPAddr::V6({}), 0});
    if (!pc) co_return pc.error();
    co_return net::PacketConnPtr(*pc);
  }

 private:
  asio::any_io_executor ex_;
};

// A service on 127.0.0.1 (a free TCP port, and the same UDP port number
// when udp is asked for) with TLS offering alpn.
struct TestService {
  TestService(const asio::any_io_executor& ex, std::shared_ptr<Handler> handler,
              std::map<std::string, std::string> users, bool udp = false, uint16_t port = 0,
              std::vector<std::string> alpn = {}) {
    ServiceOptions o;
    o.Handler = std::move(handler);
    o.Users = std::move(users);
    service = Service::New(std::move(o));
    auto lis = net::TcpListener::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), port});
    if (!lis) return;
    listener = *lis;
    net::PacketConnPtr pc;
    if (udp) {
      auto u = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), Port()});
      if (!u) return;
      pc = *u;
    }
    startErr = service->Start(ex, listener, pc, ServerTLS(std::move(alpn)));
  }
  uint16_t Port() const { return listener ? listener->Addr().Port() : 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

  ServicePtr service;
  std::shared_ptr<net::TcpListener> listener;
  Error startErr;
};

}  // namespace veltrane::transport::trusttunnel::testutil
