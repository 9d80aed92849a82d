// A minimal Hysteria 2 server for tests, on the HTTP/3 layer: it answers the
// authentication (233 with the configured password, the masquerade's 404
// otherwise), takes proxy streams by their frame type and dials their TCP
// targets, and relays UDP sessions from datagrams to real sockets. Test-only
// until the server role has its listener.
#pragma once

#include "core/common/http3/http3.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace veltrane::transport::hysteria2::testing {

struct TestServerOptions {
  std::string password = "hunter2";
  std::string rx = "0";  // the Hysteria-CC-RX answer
  bool udp = true;
  std::string salamander;  // the obfuscation password, if any
  size_t udpMTU = 1197;    // the largest message of a reply
  uint16_t port = 0;       // on 127.0.0.1; 0 picks one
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
    if (!s->opt_.salamander.empty()) under = NewSalamanderPacketConn(under, s->opt_.salamander);
    auto l = quic::Listener::Listen(under, std::move(tls), cfg);
    if (!l) throw std::runtime_error(l.error().Message());
    s->listener_ = *l;
    std::weak_ptr<TestServer> w = s;
    http3::ServerOptions so;
    so.hijacker = [w](uint64_t ft, const quic::ConnectionPtr& qc, const quic::StreamPtr& st, net::ConnPtr rest) {
      auto self = w.lock();
      if (!self || ft != kFrameTypeTCPRequest) return false;
      if (!self->Authed(qc)) {
        st->CancelRead(0x100);
        st->CancelWrite(0x100);
        return true;
      }
      asio::co_spawn(rest->GetExecutor(), ServeTCP(self, std::move(rest)), asio::detached);
      return true;
    };
    s->server_ = std::make_shared<http3::Server>(
        [w](http3::StreamPtr st) -> asio::awaitable<void> {
          if (auto self = w.lock()) co_await self->serveHTTP(std::move(st));
        },
        std::move(so));
    s->server_->SetConnHook([w](const quic::ConnectionPtr& qc) {
      if (auto self = w.lock()) asio::co_spawn(qc->GetExecutor(), ServeUDP(self, qc), asio::detached);
    });
    asio::co_spawn(ex, s->server_->Serve(s->listener_), asio::detached);
    return s;
  }

  net::Address Addr() const { return listener_->Addr(); }
  void Close() { server_->Close(); }

  std::atomic<int> authOK{0}, authFailed{0}, tcpRequests{0};
  // Runs on every authentication, with its result.
  std::function<void(bool ok)> onAuth;
  std::atomic<int> maxFragCount{0};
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

  bool Authed(const quic::ConnectionPtr& qc) const {
    std::lock_guard lk(mu_);
    return authed_.count(qc) > 0;
  }

  asio::awaitable<void> serveHTTP(http3::StreamPtr st) {
    const auto& rq = st->Request();
    if (rq.method == "POST" && rq.authority == kAuthHost && rq.path == kAuthPath &&
        http3::HeaderValue(rq.headers, kHeaderAuth) == opt_.password) {
      {
        std::lock_guard lk(mu_);
        authed_.insert(st->GetConn()->QUIC());
        lastRX_ = std::string(http3::HeaderValue(rq.headers, kHeaderCCRX));
      }
      authOK++;
      if (onAuth) onAuth(true);
      st->Respond(kStatusAuthOK, {{std::string(kHeaderUDP), opt_.udp ? "true" : "false"},
                                  {std::string(kHeaderCCRX), opt_.rx},
                                  {std::string(kHeaderPadding), RandomPadding(kAuthResponsePadding)}});
      co_return;
    }
    authFailed++;
    if (onAuth) onAuth(false);
    st->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
    static constexpr std::string_view kBody = "404 page not found\n";
    co_await st->Write(std::span(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()));
  }

  static asio::awaitable<void> ServeTCP(std::shared_ptr<TestServer> self, net::ConnPtr rest) {
    auto addr = co_await ReadTCPRequest(*rest);
    if (!addr) {
      rest->Close();
      co_return;
    }
    self->tcpRequests++;
    {
      std::lock_guard lk(self->mu_);
      self->lastTarget_ = *addr;
    }
    auto to = net::Address::ParseSocks(*addr);
    Result<std::shared_ptr<net::TcpConn>> out = Error::New("not an IP address");
    if (to.IP().IsValid()) out = co_await net::DialTCP(rest->GetExecutor(), to.AddrPort());
    auto resp = EncodeTCPResponse(out.ok(), out ? "" : out.error().Message(), RandomPadding(kTCPResponsePadding));
    co_await rest->Write(resp);
    if (!out) {
      rest->Close();
      co_return;
    }
    co_await net::Relay(rest, *out);
  }

  // One UDP socket per session, replies sent back as messages of it.
  static asio::awaitable<void> ServeUDP(std::shared_ptr<TestServer> self, quic::ConnectionPtr qc) {
    struct Sess {
      net::PacketConnPtr pc;
      Defragger defrag;
    };
    std::map<uint32_t, std::shared_ptr<Sess>> sessions;
    for (;;) {
      auto d = co_await qc->ReceiveDatagram();
      if (!d) break;
      auto m = ParseUDPMessage(*d);
      if (!m || !self->opt_.udp || !self->Authed(qc)) continue;
      int seen = self->maxFragCount.load();
      while (m->fragCount > seen && !self->maxFragCount.compare_exchange_weak(seen, m->fragCount)) {
      }
      auto& s = sessions[m->sessionID];
      if (!s) {
        s = std::make_shared<Sess>();
        auto pc = net::UdpConn::Listen(qc->GetExecutor(), {*netip::IPAddr::Parse("0.0.0.0"), 0});
        if (!pc) continue;
        s->pc = *pc;
        asio::co_spawn(qc->GetExecutor(), Replies(qc, s->pc, m->sessionID, self->opt_.udpMTU), asio::detached);
      }
      auto whole = s->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto to = net::Address::ParseSocks(whole->address);
      if (!to.IP().IsValid()) continue;
      co_await s->pc->WriteTo(whole->data, net::Address::UDP(to.AddrPort()));
    }
    for (auto& [id, s] : sessions)
      if (s->pc) s->pc->Close();
  }

  static asio::awaitable<void> Replies(quic::ConnectionPtr qc, net::PacketConnPtr pc, uint32_t id, size_t mtu) {
    std::vector<uint8_t> b(65536);
    uint16_t pid = 1;
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
      UDPMessage m;
      m.sessionID = id;
      m.packetID = pid++;
      m.address = r.from.String();
      m.data.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
      auto frags = FragUDPMessage(m, mtu);
      if (!frags) continue;
      for (const auto& f : *frags) qc->SendDatagram(f.Encode());
    }
  }

  TestServerOptions opt_;
  quic::ListenerPtr listener_;
  std::shared_ptr<http3::Server> server_;
  mutable std::mutex mu_;
  std::set<quic::ConnectionPtr> authed_;
  std::string lastRX_, lastTarget_;
};

}  // namespace veltrane::transport::hysteria2::testing
