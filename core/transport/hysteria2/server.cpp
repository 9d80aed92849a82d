#include "core/transport/hysteria2/server.h"

#include "core/common/quic/congestion_adapter.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/hysteria2/udp.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <charconv>

namespace veltrane::transport::hysteria2 {

struct Server::Conn {
  quic::ConnectionPtr qc;
  std::atomic<bool> authed{false};
  std::string user;  // set once before authed
  // On qc's executor only.
  std::map<uint32_t, std::weak_ptr<UDPSessionConn>> udp;
};

TCPRequest::~TCPRequest() {
  if (!answered_ && stream_) stream_->Close();
}

asio::awaitable<Result<net::ConnPtr>> TCPRequest::Accept() {
  answered_ = true;
  auto resp = EncodeTCPResponse(true, "", RandomPadding(kTCPResponsePadding));
  if (auto r = co_await stream_->Write(resp); r.ec) {
    stream_->Close();
    co_return Error(r.ec);
  }
  co_return std::move(stream_);
}

asio::awaitable<void> TCPRequest::Reject(std::string message) {
  answered_ = true;
  auto resp = EncodeTCPResponse(false, message, RandomPadding(kTCPResponsePadding));
  co_await stream_->Write(resp);
  stream_->Close();
}

CongestionChoice ChooseCongestion(const ServerConfig& cfg, uint64_t clientRX) {
  CongestionChoice c;
  c.rxAnswer = std::to_string(cfg.receiveBPS);
  if (cfg.ignoreClientBandwidth) {
    if (cfg.receiveBPS == 0) {
      c.rxAnswer = "auto";
      return c;  // BBR both ways
    }
    // The client is to send at our receive rate: one that runs BBR
    // instead is not served.
    if (clientRX == 0) c.refuse = true;
  }
  if (clientRX == 0) return c;
  c.brutalBPS = clientRX;
  if (cfg.sendBPS > 0 && cfg.sendBPS < c.brutalBPS) c.brutalBPS = cfg.sendBPS;
  return c;
}

asio::awaitable<void> NotFound(http3::StreamPtr st) {
  st->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
  static constexpr std::string_view kBody = "404 page not found\n";
  co_await st->Write(std::span(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()));
}

quic::Config Server::QUICConfig(quic::Config base, uint64_t streamWindow, uint64_t maxStreamWindow,
                                uint64_t connWindow, uint64_t maxConnWindow) {
  base.enableDatagrams = true;
  base.maxIdleTimeout = std::chrono::seconds(30);
  base.keepAlivePeriod = std::chrono::seconds(10);
  base.initialStreamReceiveWindow = streamWindow ? streamWindow : 8 << 20;
  base.maxStreamReceiveWindow = maxStreamWindow ? maxStreamWindow : 8 << 20;
  base.initialConnectionReceiveWindow = connWindow ? connWindow : 20 << 20;
  base.maxConnectionReceiveWindow = maxConnWindow ? maxConnWindow : 20 << 20;
  base.maxIncomingStreams = 1024;
  return base;
}

std::shared_ptr<Server> Server::New(ServerConfig cfg) {
  auto s = std::shared_ptr<Server>(new Server(std::move(cfg)));
  std::weak_ptr<Server> w = s;
  http3::ServerOptions so;
  so.hijacker = [w](uint64_t ft, const quic::ConnectionPtr& qc, const quic::StreamPtr& st, net::ConnPtr rest) {
    auto self = w.lock();
    return self && self->hijack(ft, qc, st, std::move(rest));
  };
  s->h3_ = std::make_shared<http3::Server>(
      [w](http3::StreamPtr st) -> asio::awaitable<void> {
        if (auto self = w.lock()) co_await self->serveHTTP(std::move(st));
      },
      std::move(so));
  s->h3_->SetConnHook([w](const quic::ConnectionPtr& qc) {
    auto self = w.lock();
    if (!self) return;
    auto c = std::make_shared<Conn>();
    c->qc = qc;
    {
      std::lock_guard lk(self->mu_);
      self->conns_[qc.get()] = c;
    }
    // Forgotten when the connection ends.
    asio::co_spawn(
        qc->GetExecutor(),
        [](std::weak_ptr<Server> w, quic::ConnectionPtr qc) -> asio::awaitable<void> {
          co_await qc->Done();
          if (auto self = w.lock()) {
            std::lock_guard lk(self->mu_);
            self->conns_.erase(qc.get());
          }
        }(w, qc),
        asio::detached);
  });
  return s;
}

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.udpMTU == 0) cfg_.udpMTU = 1197;
}

Server::~Server() { Close(); }

asio::awaitable<Error> Server::Serve(quic::ListenerPtr l) { co_return co_await h3_->Serve(std::move(l)); }

void Server::ServeConn(quic::ConnectionPtr qc) { h3_->ServeConn(std::move(qc)); }

void Server::Close() {
  if (h3_) h3_->Close();
}

std::shared_ptr<Server::Conn> Server::find(const quic::ConnectionPtr& qc) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(qc.get());
  return it == conns_.end() ? nullptr : it->second;
}

asio::awaitable<void> Server::serveHTTP(http3::StreamPtr st) {
  const auto& rq = st->Request();
  auto c = find(st->GetConn()->QUIC());
  const std::string* user = nullptr;
  const bool authRequest = c && rq.method == "POST" && rq.authority == kAuthHost && rq.path == kAuthPath;
  if (authRequest) {
    const auto auth = http3::HeaderValue(rq.headers, kHeaderAuth);
    // Every entry is compared, so the time taken does not tell which
    // password came close.
    for (const auto& [password, name] : cfg_.users)
      if (hysteria::AuthEqual(auth, password) && !user) user = &name;
  }
  const auto clientRX = ParseUint(http3::HeaderValue(rq.headers, kHeaderCCRX)).value_or(0);
  if (!user) {
    authFailed++;
    if (cfg_.onAuth) cfg_.onAuth(false, clientRX);
    if (authRequest && cfg_.onRefused) cfg_.onRefused(c->qc->RemoteAddr());
    if (cfg_.masquerade) {
      co_await cfg_.masquerade(std::move(st));
    } else {
      co_await NotFound(std::move(st));
    }
    co_return;
  }
  const auto choice = ChooseCongestion(cfg_, clientRX);
  if (choice.refuse) {
    authFailed++;
    if (cfg_.onAuth) cfg_.onAuth(false, clientRX);
    if (cfg_.log) cfg_.log("process connection from " + c->qc->RemoteAddr().String() + ": BBR disabled by server");
    if (cfg_.masquerade) {
      co_await cfg_.masquerade(std::move(st));
    } else {
      co_await NotFound(std::move(st));
    }
    co_return;
  }
  if (!c->authed.load()) {
    c->user = *user;
    c->authed.store(true);
    if (choice.brutalBPS > 0) {
      quic::InstallCongestionControl(
          *c->qc, std::make_unique<tuic::congestion_v2::BrutalSender>(static_cast<int64_t>(choice.brutalBPS)));
    } else if (cfg_.bbr) {
      cfg_.bbr(c->qc);
    }
    authenticated(c);
  }
  authOK++;
  if (cfg_.onAuth) cfg_.onAuth(true, clientRX);
  st->Respond(kStatusAuthOK, {{std::string(kHeaderUDP), cfg_.udp ? "true" : "false"},
                              {std::string(kHeaderCCRX), choice.rxAnswer},
                              {std::string(kHeaderPadding), RandomPadding(kAuthResponsePadding)}});
}

void Server::authenticated(const std::shared_ptr<Conn>& c) {
  if (!cfg_.udp) return;
  asio::co_spawn(c->qc->GetExecutor(), serveUDP(shared_from_this(), c), asio::detached);
}

bool Server::hijack(uint64_t frameType, const quic::ConnectionPtr& qc, const quic::StreamPtr& st,
                    net::ConnPtr rest) {
  if (frameType != kFrameTypeTCPRequest) return false;
  auto c = find(qc);
  if (!c || !c->authed.load()) {
    st->CancelRead(0x100);
    st->CancelWrite(0x100);
    return true;
  }
  // The executor first: the order in which arguments are evaluated is the
  // compiler's.
  auto ex = rest->GetExecutor();
  asio::co_spawn(ex, serveTCP(shared_from_this(), ConnInfo{c->user, qc->RemoteAddr()}, std::move(rest)), asio::detached);
  return true;
}

asio::awaitable<void> Server::serveTCP(std::shared_ptr<Server> self, ConnInfo info, net::ConnPtr rest) {
  auto target = co_await ReadTCPRequest(*rest);
  if (!target) {
    rest->Close();
    co_return;
  }
  self->tcpRequests++;
  auto req = std::make_shared<TCPRequest>(std::move(rest), std::move(*target));
  if (!self->cfg_.handleTCP) {
    co_await req->Reject("no handler");
    co_return;
  }
  auto handler = self->cfg_.handleTCP;
  self.reset();
  auto task = handler(std::move(info), std::move(req));
  co_await std::move(task);
}

asio::awaitable<void> Server::serveUDP(std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
  std::weak_ptr<Server> w = self;
  const ConnInfo info{c->user, c->qc->RemoteAddr()};
  const size_t mtu = self->cfg_.udpMTU;
  auto handler = self->cfg_.handleUDP;
  self.reset();
  // Named before the co_await: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  std::function<std::shared_ptr<UDPSessionConn>(const UDPMessage&)> find =
      [w, c, info, mtu, handler](const UDPMessage& m) -> std::shared_ptr<UDPSessionConn> {
    if (m.fragCount > 1)
      if (auto self = w.lock()) self->udpFragments++;
    if (auto it = c->udp.find(m.sessionID); it != c->udp.end())
      if (auto s = it->second.lock()) return s;
    if (!handler) return nullptr;
    std::weak_ptr<Conn> wc = c;
    const uint32_t id = m.sessionID;
    auto s = std::make_shared<UDPSessionConn>(c->qc, id, mtu, [wc, id] {
      if (auto c = wc.lock()) c->udp.erase(id);
    });
    c->udp[id] = s;
    if (auto self = w.lock()) self->udpSessions++;
    // The handler's copy lives in the task's frame, so a capturing one
    // outlives nothing it needs.
    asio::co_spawn(
        c->qc->GetExecutor(),
        [](UDPHandler h, ConnInfo i, net::PacketConnPtr s) -> asio::awaitable<void> { co_await h(std::move(i), std::move(s)); }(
            handler, info, s),
        asio::detached);
    return s;
  };
  auto deliver = DeliverDatagrams(c->qc, std::move(find));
  co_await std::move(deliver);
  for (auto& [id, ws] : c->udp)
    if (auto s = ws.lock()) s->End();
  c->udp.clear();
}

}  // namespace veltrane::transport::hysteria2
