// A Hysteria 2 server for tests: the server role of server.h on loopback
// sockets, its proxy streams dialled directly and its UDP sessions relayed
// through a real socket each. Test-only until the server role has its
// listener.
#pragma once

#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/testing/udp_fanin.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace veltrane::transport::hysteria2::testing {

struct TestServerOptions {
  std::string password = "hunter2";
  uint64_t down = 0;           // our receive rate, the Hysteria-CC-RX answer
  bool ignoreClientBandwidth = false;  // with down 0: answers "auto"
  bool udp = true;
  std::string salamander;  // the obfuscation password, if any
  GeckoOptions gecko;      // used when its password is set
  size_t udpMTU = 1197;    // the largest message of a reply
  // On 127.0.0.1; 0 picks one. More than one: one listener on all of them
  // (port hopping).
  std::vector<uint16_t> ports{0};
  std::function<void(const std::string&)> log;
  // Registers the (single) socket with a realm rendezvous server.
  std::optional<realm::Options> realm;
};

class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  static std::shared_ptr<TestServer> Start(const asio::any_io_executor& ex, quic::TLSSettings tls,
                                           TestServerOptions opt, quic::Config qcfg = {}) {
    auto s = std::shared_ptr<TestServer>(new TestServer(std::move(opt)));
    std::weak_ptr<TestServer> w = s;
    ServerConfig cfg;
    cfg.users = {{s->opt_.password, "test user"}};
    cfg.receiveBPS = s->opt_.down;
    cfg.ignoreClientBandwidth = s->opt_.ignoreClientBandwidth;
    cfg.udp = s->opt_.udp;
    cfg.udpMTU = s->opt_.udpMTU;
    cfg.log = s->opt_.log;
    cfg.onAuth = [w](bool ok, uint64_t rx) {
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu_);
        self->lastRX_ = std::to_string(rx);
      }
      if (self->onAuth) self->onAuth(ok);
    };
    cfg.handleTCP = [w](ConnInfo, std::shared_ptr<TCPRequest> req) -> asio::awaitable<void> {
      if (auto self = w.lock()) {
        std::lock_guard lk(self->mu_);
        self->lastTarget_ = req->Target();
      }
      co_await DialTarget(std::move(req));
    };
    cfg.handleUDP = [](ConnInfo, net::PacketConnPtr pc) -> asio::awaitable<void> { co_await RelayUDP(std::move(pc)); };
    s->server_ = Server::New(std::move(cfg));
    std::vector<std::shared_ptr<net::UdpConn>> socks;
    for (uint16_t port : s->opt_.ports) {
      auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), port});
      if (!pc) throw std::runtime_error(pc.error().Message());
      socks.push_back(*pc);
    }
    net::PacketConnPtr under = socks.front();
    if (socks.size() > 1) {
      // The ports of a hopping server, all into one listener.
      s->fan_ = std::make_shared<veltrane::testing::FanInPacketConn>(socks);
      s->fan_->Start();
      under = s->fan_;
    }
    s->socks_ = std::move(socks);
    if (s->opt_.realm) {
      auto rs = realm::Socket::New(under);
      s->registration_ = realm::Registration::Start(*s->opt_.realm, rs);
      under = rs;
    }
    if (!s->opt_.gecko.password.empty()) {
      auto g = NewGeckoPacketConn(under, s->opt_.gecko);
      if (!g) throw std::runtime_error(g.error().Message());
      under = *g;
    } else if (!s->opt_.salamander.empty()) {
      under = NewSalamanderPacketConn(under, s->opt_.salamander);
    }
    auto lcfg = Server::QUICConfig(qcfg);
    lcfg.silentToStrangers = !s->opt_.gecko.password.empty() || !s->opt_.salamander.empty();
    auto l = quic::Listener::Listen(under, tls, lcfg);
    if (!l) throw std::runtime_error(l.error().Message());
    s->listener_ = *l;
    asio::co_spawn(ex, s->server_->Serve(*l), asio::detached);
    return s;
  }

  net::Address Addr() const { return socks_.front()->LocalAddr(); }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (const auto& l : socks_) out.push_back(l->LocalAddr().Port());
    return out;
  }
  void Close() {
    if (registration_) registration_->Close();
    server_->Close();
  }
  // Dies without a word: the sockets go first.
  void Kill() {
    for (const auto& sock : socks_) sock->Close();
    Close();
    listener_->Close();
  }
  const std::shared_ptr<realm::Registration>& Registration() const { return registration_; }
  const ServerPtr& Role() const { return server_; }

  // Runs on every authentication, with its result.
  std::function<void(bool ok)> onAuth;
  uint64_t authOK() const { return server_->authOK.load(); }
  uint64_t authFailed() const { return server_->authFailed.load(); }
  uint64_t tcpRequests() const { return server_->tcpRequests.load(); }
  uint64_t udpFragments() const { return server_->udpFragments.load(); }
  // With several ports: those that received, and distinct client sockets.
  size_t PortsReached() const { return fan_ ? fan_->PortsReached() : 1; }
  size_t Peers() const { return fan_ ? fan_->Peers() : 0; }
  size_t Connections() const { return listener_->NumConnections(); }
  std::string lastClientRX() const {
    std::lock_guard lk(mu_);
    return lastRX_;
  }
  std::string lastTCPTarget() const {
    std::lock_guard lk(mu_);
    return lastTarget_;
  }

 private:
  explicit TestServer(TestServerOptions opt) : opt_(std::move(opt)) {}

  static asio::awaitable<void> DialTarget(std::shared_ptr<TCPRequest> req) {
    auto to = net::Address::ParseSocks(req->Target());
    auto ex = co_await asio::this_coro::executor;
    Result<std::shared_ptr<net::TcpConn>> out = Error::New("not an IP address");
    if (to.IP().IsValid()) out = co_await net::DialTCP(ex, to.AddrPort());
    if (!out) {
      co_await req->Reject(out.error().Message());
      co_return;
    }
    auto in = co_await req->Accept();
    if (!in) {
      (*out)->Close();
      co_return;
    }
    co_await net::Relay(*in, *out);
  }

  // One socket per session; replies go back as coming from their source.
  static asio::awaitable<void> RelayUDP(net::PacketConnPtr session) {
    auto ex = co_await asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("0.0.0.0"), 0});
    if (!pc) co_return;
    net::PacketConnPtr sock = *pc;
    asio::co_spawn(
        ex,
        [](net::PacketConnPtr sock, net::PacketConnPtr session) -> asio::awaitable<void> {
          std::vector<uint8_t> b(65536);
          for (;;) {
            auto r = co_await sock->ReadFrom(b);
            if (r.ec) break;
            co_await session->WriteTo(std::span(b).first(r.n), r.from);
          }
        }(sock, session),
        asio::detached);
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await session->ReadFrom(b);
      if (r.ec) break;
      if (!r.from.IP().IsValid()) continue;
      co_await sock->WriteTo(std::span(b).first(r.n), net::Address::UDP(r.from.AddrPort()));
    }
    sock->Close();
  }

  TestServerOptions opt_;
  ServerPtr server_;
  std::vector<std::shared_ptr<net::UdpConn>> socks_;
  std::shared_ptr<veltrane::testing::FanInPacketConn> fan_;
  quic::ListenerPtr listener_;
  std::shared_ptr<realm::Registration> registration_;
  mutable std::mutex mu_;
  std::string lastRX_, lastTarget_;
};

}  // namespace veltrane::transport::hysteria2::testing
