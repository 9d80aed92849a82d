// A minimal Hysteria v1 server for tests, made of the wire units: it checks
// the hello's auth, grants its rates, dials TCP targets and relays UDP
// sessions between datagrams and real sockets. Test-only: there is no
// server role yet.
#pragma once

#include "core/common/net/relay.h"
#include "core/common/net/sync.h"
#include "core/common/net/tcp.h"
#include "core/common/quic/quic.h"
#include "core/common/utils/random.h"
#include "core/transport/hysteria/conns/udp/udp.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/transport/transport.h"
#include "core/testing/udp_fanin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace veltrane::transport::hysteria::testing {

// Loopback sockets for the client; the server text is an IP and a port.
class LoopbackDialer final : public PacketDialer {
 public:
  explicit LoopbackDialer(asio::io_context& io) : io_(io) {}
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(const net::Address&) override {
    if (fail) co_return Error::New("no socket");
    sockets++;
    auto pc = net::UdpConn::Listen(io_.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return pc.error();
    co_return net::PacketConnPtr(*pc);
  }
  asio::awaitable<Result<net::Address>> RemoteAddr(const std::string& hostport) override {
    auto a = net::Address::ParseSocks(hostport);
    if (!a.IP().IsValid()) co_return Error::New("not an IP address: " + hostport);
    co_return net::Address::UDP(a.AddrPort());
  }
  std::atomic<int> sockets{0};
  std::atomic<bool> fail{false};

 private:
  asio::io_context& io_;
};

struct TestServerOptions {
  std::string auth = "hunter2";
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 12'500'000;  // what the client's controller is built from
  std::string obfs;               // XPlus key, if any
  bool wechat = false;
  std::string rejectTCP;  // refuse TCP requests with this message
  uint16_t port = 0;      // on 127.0.0.1; 0 picks one
  int extraPorts = 0;     // more ports for port hopping, all into one listener
};

class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  static std::shared_ptr<TestServer> Start(const asio::any_io_executor& ex, quic::TLSSettings tls,
                                           TestServerOptions opt, quic::Config cfg = {}) {
    auto s = std::shared_ptr<TestServer>(new TestServer(std::move(opt)));
    auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), s->opt_.port});
    if (!pc) throw std::runtime_error(pc.error().Message());
    cfg.enableDatagrams = true;
    net::PacketConnPtr under = *pc;
    if (s->opt_.extraPorts > 0) {
      std::vector<std::shared_ptr<net::UdpConn>> socks = {*pc};
      for (int i = 0; i < s->opt_.extraPorts; i++)
        socks.push_back(*net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0}));
      s->fan_ = std::make_shared<veltrane::testing::FanInPacketConn>(std::move(socks));
      s->fan_->Start();
      under = s->fan_;
    }
    ObfuscatorPtr obfs;
    if (!s->opt_.obfs.empty())
      obfs = std::make_shared<XPlusObfuscator>(std::vector<uint8_t>(s->opt_.obfs.begin(), s->opt_.obfs.end()));
    if (s->opt_.wechat) {
      under = NewObfsWeChatUDPConnAt(under, obfs ? obfs : std::make_shared<DummyObfuscator>(), 0);
    } else if (obfs) {
      under = NewObfsUDPConn(under, obfs);
    }
    auto l = quic::Listener::Listen(under, std::move(tls), cfg);
    if (!l) throw std::runtime_error(l.error().Message());
    s->listener_ = *l;
    asio::co_spawn(ex, AcceptLoop(s), asio::detached);
    return s;
  }

  net::Address Addr() const { return listener_->Addr(); }
  // Every port of the server, the first one Addr's.
  std::vector<uint16_t> Ports() const { return fan_ ? fan_->Ports() : std::vector<uint16_t>{Addr().Port()}; }
  size_t Peers() const { return fan_ ? fan_->Peers() : 0; }
  size_t PortsReached() const { return fan_ ? fan_->PortsReached() : 1; }
  // Ends every connection (code 0) and the listener: a server restart.
  void Close() {
    std::vector<std::weak_ptr<quic::Connection>> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& w : conns)
      if (auto c = w.lock()) c->CloseWithError(0, "");
    listener_->Close();
  }

  std::atomic<int> helloOK{0}, helloRefused{0}, tcpRequests{0}, udpSessions{0};
  // Refused connections the client has closed, and the last one's close.
  std::atomic<int> refusedClosed{0};
  std::optional<quic::CloseInfo> RefusedClose() const {
    std::lock_guard lk(mu_);
    return refusedClose_;
  }
  // Runs on every hello, with its result.
  std::function<void(bool ok)> onHello;
  std::atomic<int> maxFragCount{0};
  // The last client hello (under mu_).
  ClientHello LastHello() const {
    std::lock_guard lk(mu_);
    return lastHello_;
  }

 private:
  explicit TestServer(TestServerOptions opt) : opt_(std::move(opt)) {}

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<TestServer> self) {
    for (;;) {
      auto c = co_await self->listener_->Accept();
      if (!c) co_return;
      {
        std::lock_guard lk(self->mu_);
        self->conns_.push_back(*c);
      }
      asio::co_spawn((*c)->GetExecutor(), ServeConn(self, *c), asio::detached);
    }
  }

  struct UDPSess {
    net::PacketConnPtr pc;
  };
  struct ConnState {
    std::map<uint32_t, std::shared_ptr<UDPSess>> udp;  // on the connection's executor
    Defragger defrag;
  };

  static asio::awaitable<void> ServeConn(std::shared_ptr<TestServer> self, quic::ConnectionPtr qc) {
    auto control = co_await qc->AcceptStream();
    if (!control) co_return;
    auto hello = co_await ReadClientHello(**control);
    if (!hello) co_return;
    const bool ok = AuthEqual(hello->auth, self->opt_.auth);
    {
      std::lock_guard lk(self->mu_);
      self->lastHello_ = *hello;
    }
    (ok ? self->helloOK : self->helloRefused)++;
    if (self->onHello) self->onHello(ok);
    auto sh = EncodeServerHello({ok, self->opt_.sendBPS, self->opt_.recvBPS, ok ? "" : "wrong password"});
    co_await (*control)->Write(*sh);
    if (!ok) {
      // The client closes the connection; what it said is kept.
      co_await qc->Done();
      if (auto why = qc->CloseReason()) {
        std::lock_guard lk(self->mu_);
        self->refusedClose_ = *why;
      }
      self->refusedClosed++;
      co_return;
    }
    auto st = std::make_shared<ConnState>();
    asio::co_spawn(qc->GetExecutor(), Datagrams(self, qc, st), asio::detached);
    for (;;) {
      auto s = co_await qc->AcceptStream();
      if (!s) break;
      asio::co_spawn(qc->GetExecutor(), ServeStream(self, qc, st, *s), asio::detached);
    }
    for (auto& [id, u] : st->udp) u->pc->Close();
  }

  static asio::awaitable<void> ServeStream(std::shared_ptr<TestServer> self, quic::ConnectionPtr qc,
                                           std::shared_ptr<ConnState> st, quic::StreamPtr s) {
    auto req = co_await ReadClientRequest(*s);
    if (!req) {
      s->Close();
      co_return;
    }
    if (req->udp) {
      const uint32_t id = uint32_t(++self->udpSessions);
      auto pc = net::UdpConn::Listen(qc->GetExecutor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      // No conditional over strings in this coroutine: g++ 12 frees its
      // temporary wrongly.
      ServerResponse answer{pc.ok(), id, {}};
      if (!pc) answer.message = pc.error().Message();
      auto resp = EncodeServerResponse(answer);
      co_await s->Write(*resp);
      if (!pc) co_return;
      auto u = std::make_shared<UDPSess>();
      u->pc = *pc;
      st->udp[id] = u;
      asio::co_spawn(qc->GetExecutor(), Replies(qc, u->pc, id), asio::detached);
      // The session lasts as long as its stream.
      std::vector<uint8_t> b(1024);
      for (;;) {
        auto r = co_await s->Read(b);
        if (r.ec) break;
      }
      st->udp.erase(id);
      u->pc->Close();
      s->Close();
      co_return;
    }
    self->tcpRequests++;
    if (!self->opt_.rejectTCP.empty()) {
      // Named first: g++ 12 may destroy a braced temporary of a co_await
      // expression twice.
      const ServerResponse refusal{false, 0, self->opt_.rejectTCP};
      const auto wire = *EncodeServerResponse(refusal);
      co_await s->Write(wire);
      s->Close();
      co_return;
    }
    auto ip = netip::IPAddr::Parse(req->host);
    Result<std::shared_ptr<net::TcpConn>> out = Error::New("not an IP address");
    if (ip) {
      const netip::AddrPort to{*ip, req->port};
      out = co_await net::DialTCP(qc->GetExecutor(), to);
    }
    ServerResponse answer{out.ok(), 0, {}};  // no conditional over strings, as above
    if (!out) answer.message = out.error().Message();
    const auto wire = *EncodeServerResponse(answer);
    co_await s->Write(wire);
    if (!out) {
      s->Close();
      co_return;
    }
    co_await net::Relay(s, *out);
  }

  static asio::awaitable<void> Datagrams(std::shared_ptr<TestServer> self, quic::ConnectionPtr qc,
                                         std::shared_ptr<ConnState> st) {
    for (;;) {
      auto d = co_await qc->ReceiveDatagram();
      if (!d) break;
      auto m = UnpackUDPMessage(std::move(*d));
      if (!m) continue;
      int seen = self->maxFragCount.load();
      while (m->fragCount > seen && !self->maxFragCount.compare_exchange_weak(seen, m->fragCount)) {
      }
      auto whole = st->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto it = st->udp.find(whole->sessionID);
      auto ip = netip::IPAddr::Parse(whole->host);
      if (it == st->udp.end() || !ip) continue;
      const auto to = net::Address::UDP({*ip, whole->port});
      co_await it->second->pc->WriteTo(whole->data, to);
    }
  }

  // Replies go back as one message, or as fragments when too large.
  static asio::awaitable<void> Replies(quic::ConnectionPtr qc, net::PacketConnPtr pc, uint32_t id) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
      UDPMessage m{id, r.from.IP().String(), r.from.Port(), 0, 0, 1,
                   std::vector<uint8_t>(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n))};
      const size_t max = qc->MaxDatagramPayload();
      // Random IDs, as the client draws them: the client's one reassembly
      // slot drops a message that reuses the ID of the last one.
      if (m.Size() > max) {
        do {
          uint8_t r[2];
          utils::RandomBytes(r);
          m.msgID = uint16_t(r[0] << 8 | r[1]);
        } while (m.msgID == 0);
      }
      auto frags = FragUDPMessage(m, max);
      if (!frags) continue;
      for (const auto& f : *frags) qc->SendDatagram(*f.Pack());
    }
  }

  TestServerOptions opt_;
  std::shared_ptr<veltrane::testing::FanInPacketConn> fan_;
  quic::ListenerPtr listener_;
  mutable std::mutex mu_;
  ClientHello lastHello_;
  std::optional<quic::CloseInfo> refusedClose_;
  std::vector<std::weak_ptr<quic::Connection>> conns_;
};

}  // namespace veltrane::transport::hysteria::testing
