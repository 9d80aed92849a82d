#include "core/transport/trusttunnel/server.h"

#include "core/common/http2/http2.h"
#include "core/common/http3/http3.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/common/quic/quic.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/conn.h"
#include "core/log/log.h"
#include "core/transport/trusttunnel/conn.h"
#include "core/transport/tuic/common/quic.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

namespace veltrane::transport::trusttunnel {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The server's end of a tunnel's writes: the response writer of the
// request being served, flushed after every write so relayed bytes leave
// at once. The HTTP layer takes the writer back when the handler returns:
// CloseWrapper waits for a write in progress and then refuses every later
// one with the closed-connection error, so a relay task that still holds
// the tunnel never reaches it. Both the stream and the "_udp2" association
// write through it. On HTTP/2 the request body is the stream the response
// goes out on: handed buffers go to it whole once the head is out.
class h2ConnWrapper final : public net::Conn {
 public:
  h2ConnWrapper(ResponseWriter& w, net::ConnPtr body)
      : w_(&w), body_(std::move(body)), stream_(std::dynamic_pointer_cast<http2::Stream>(body_)) {}

  asio::any_io_executor GetExecutor() const override { return body_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (auto ec = co_await access_.Lock()) co_return net::IoResult{0, ec};
    runtime::AsyncLockGuard unlock(access_);
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    auto r = co_await w_->Write(b);
    if (!r.ec) r.ec = co_await w_->Flush();
    co_return r;
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    if (!stream_) co_return co_await net::Conn::WriteBuffer(std::move(b));
    if (closed_) co_return make_error_code(NetErrc::closed);
    if (auto ec = co_await access_.Lock()) co_return ec;
    runtime::AsyncLockGuard unlock(access_);
    if (closed_) co_return make_error_code(NetErrc::closed);
    if (!w_->HeadWritten()) {
      if (auto ec = co_await w_->Flush()) co_return ec;
    }
    co_return co_await stream_->WriteBuffer(std::move(b));
  }
  bool TakesBuffers() const override { return stream_ != nullptr; }
  // The tunnel's own Close: later writes fail (one in progress finishes).
  std::error_code Close() override {
    closed_ = true;
    return {};
  }
  asio::awaitable<void> CloseWrapper() {
    std::error_code ec = co_await access_.Lock();
    closed_ = true;
    if (!ec) access_.Unlock();
  }
  net::Address LocalAddr() const override { return body_->LocalAddr(); }
  net::Address RemoteAddr() const override { return body_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  ResponseWriter* w_;
  net::ConnPtr body_;
  http2::StreamPtr stream_;
  runtime::AsyncMutex access_;
  std::atomic<bool> closed_{false};
};

// The association at the server: datagrams from the client carry their
// destination, those back carry the endpoint they came from. The first
// datagram, read before the handler was called, is served again first.
class serverPacketConn final : public net::PacketConn {
 public:
  serverPacketConn(httpConnPtr h, net::ConnPtr body) : h_(std::move(h)), body_(std::move(body)) {}
  ~serverPacketConn() override { h_->Close(); }

  asio::any_io_executor GetExecutor() const override { return h_->executor(); }
  asio::awaitable<Result<PacketRead>> readFirst(std::span<uint8_t> b) { return readPacketFromClient(*body_, b); }
  void keepFirst(std::vector<uint8_t> payload, net::Address to) {
    first_ = std::move(payload);
    firstTo_ = std::move(to);
    haveFirst_ = true;
  }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (haveFirst_) {
      haveFirst_ = false;
      const size_t n = std::min(b.size(), first_.size());
      std::copy_n(first_.begin(), n, b.begin());
      first_ = {};
      co_return net::PacketResult{n, firstTo_, {}};
    }
    auto p = co_await readPacketFromClient(*body_, b);
    if (!p) co_return net::PacketResult{0, net::Address{}, http2::ErrorCode(p.error())};
    co_return net::PacketResult{p->n, p->address, {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& from) override {
    auto pkt = BuildServerPacket(b, from);
    if (!pkt) co_return http2::ErrorCode(pkt.error());
    auto r = co_await h_->Write(*pkt);
    co_return r.ec;
  }
  std::error_code Close() override { return h_->Close().Code(); }
  net::Address LocalAddr() const override { return h_->addr->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { h_->SetDeadline(t); }

 private:
  httpConnPtr h_;
  net::ConnPtr body_;
  std::vector<uint8_t> first_;
  net::Address firstTo_;
  bool haveFirst_ = false;
};

// The tunnel state of a request: writes through the guard, reads from the
// request body, addresses from the request.
httpConnPtr NewServerTunnel(const asio::any_io_executor& ex, const std::shared_ptr<h2ConnWrapper>& guard,
                            Request& r) {
  auto h = std::make_shared<httpConn>(ex);
  httputils::SetAddrFromRequest(*h->addr, r.remoteAddr, r.ctx);
  h->setWriter(guard);
  h->setup(r.body, {});
  return h;
}

net::Address Unmapped(net::Address a) {
  if (!a.IP().IsValid() || !a.IP().Is4In6()) return a;
  return net::Address::Socks(a.IP().Unmap(), "", a.Port());
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void badRequest(const Request& r, std::string_view cause) {
  log::Errorln("process connection from {}: {}", r.remoteAddr, cause);
}

asio::awaitable<void> Answer(ResponseWriter& w, int status) {
  w.WriteHeader(status);
  (void)co_await w.Flush();
}

}  // namespace

std::shared_ptr<Service> Service::New(ServiceOptions o) {
  if (!o.Ctx) o.Ctx = Context::Background();
  return std::shared_ptr<Service>(new Service(std::move(o)));
}

Service::~Service() {
  if (tcpListener_) tcpListener_->Close();
  if (h3Server_) h3Server_->Close();
  if (udpConn_) udpConn_->Close();
}

std::optional<std::string> Service::verify(std::string_view authorization) const {
  auto cred = parseBasicAuth(authorization);
  if (!cred) return std::nullopt;
  auto it = o_.Users.find(cred->user);
  if (it == o_.Users.end() || !EqualConstantTime(cred->password, it->second)) return std::nullopt;
  return cred->user;
}

void Service::requestStarted(const std::string& remote) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(remote);
  if (it != conns_.end()) it->second.active++;
}

void Service::requestEnded(const std::string& remote) {
  net::ConnPtr idle;
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(remote);
    if (it == conns_.end()) return;
    if (--it->second.active > 0 || !closing_) return;
    // Shutting down: a connection whose last request ended goes now.
    idle = it->second.conn;
    bool any = false;
    for (const auto& [_, st] : conns_) any = any || st.active > 0;
    if (!any) wake = drained_;
  }
  idle->Close();
  if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

asio::awaitable<void> Service::ServeHTTP(ResponseWriter& w, Request& r) {
  requestStarted(r.remoteAddr);
  struct Ended {
    Service* s;
    std::string remote;
    ~Ended() { s->requestEnded(remote); }
  } ended{this, r.remoteAddr};

  const std::string authorization = r.header.Get("Proxy-Authorization");
  auto user = verify(authorization);
  if (!user) {
    if (!authorization.empty() && o_.OnRefused) {
      o_.OnRefused(Unmapped(net::Address::ParseSocks(r.remoteAddr)));
    } else {
      badRequest(r, "authorization failed");
    }
    co_await Answer(w, 407);
    co_return;
  }
  if (r.method != "CONNECT") {
    badRequest(r, "unexpected HTTP method " + r.method);
    co_await Answer(w, 405);
    co_return;
  }
  log::Debugln("[{}] request from {}", *user, r.remoteAddr);
  log::Debugln("[{}] request to {}", *user, r.host);
  InboundInfo m;
  m.Source = net::Address::ParseSocks(r.remoteAddr);
  m.User = *user;
  if (r.host == kICMPMagicAddress) {
    // No ICMP handler in this engine.
    co_await Answer(w, 501);
    r.body->Close();
    co_return;
  }
  if (r.host == kHealthCheckMagicAddress) {
    co_await Answer(w, 200);
    r.body->Close();
    co_return;
  }
  if (r.host == kUDPMagicAddress) {
    co_await serveUDP2(w, r, std::move(m));
    co_return;
  }
  co_await serveTCP(w, r, std::move(m));
}

asio::awaitable<void> Service::serveTCP(ResponseWriter& w, Request& r, InboundInfo m) {
  co_await Answer(w, 200);
  auto ex = co_await asio::this_coro::executor;
  auto guard = std::make_shared<h2ConnWrapper>(w, r.body);
  auto h = NewServerTunnel(ex, guard, r);
  m.Destination = Unmapped(net::Address::ParseSocks(r.host));
  // Read deadlines time out without closing the tunnel.
  net::ConnPtr c = net::NewDeadlineConn(std::make_shared<tcpConn>(h));
  (void)co_await o_.Handler->NewConnection(r.ctx, std::move(c), std::move(m));
  co_await guard->CloseWrapper();
}

asio::awaitable<void> Service::serveUDP2(ResponseWriter& w, Request& r, InboundInfo m) {
  co_await Answer(w, 200);
  auto ex = co_await asio::this_coro::executor;
  auto guard = std::make_shared<h2ConnWrapper>(w, r.body);
  auto h = NewServerTunnel(ex, guard, r);
  auto pc = std::make_shared<serverPacketConn>(h, r.body);
  std::vector<uint8_t> first(16384);
  auto p = co_await pc->readFirst(first);
  if (!p) {
    pc->Close();
    log::Errorln("read first packet of {}: {}", r.remoteAddr, p.error().Message());
    co_await guard->CloseWrapper();
    co_return;
  }
  first.resize(p->n);
  m.Destination = Unmapped(p->address);
  pc->keepFirst(std::move(first), p->address);
  (void)co_await o_.Handler->NewPacketConnection(r.ctx, pc, std::move(m));
  // Replies that come later fail instead of reaching the released writer.
  co_await guard->CloseWrapper();
}

std::shared_ptr<const tls::Config> WithHTTPProtocols(std::shared_ptr<const tls::Config> tls) {
  if (!tls || !tls->NextProtos.empty()) return tls;
  auto c = std::make_shared<tls::Config>(*tls);
  c->NextProtos = {"h2", "http/1.1"};
  return c;
}

asio::awaitable<void> Service::ServeConn(net::ConnPtr raw, std::shared_ptr<const tls::Config> tls,
                                         net::TimePoint handshakeBy) {
  // The connection's bookkeeping below outlives a Close that returned
  // while it ran: the service stays until the connection is done.
  auto keep = shared_from_this();
  tls = tls ? WithHTTPProtocols(std::move(tls)) : tls_;
  // HTTP/2 interleaves small frames of many tunnels: with Nagle, a tunnel's
  // answer behind unacknowledged bytes waits for the client's delayed ACK.
  if (auto tcp = std::dynamic_pointer_cast<net::TcpConn>(raw)) {
    boost::system::error_code ec;
    tcp->Socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  net::ConnPtr c = raw;
  if (tls) {
    auto t = co_await tls::AcceptContext(o_.Ctx, raw, tls);
    if (!t) {
      raw->Close();
      co_return;
    }
    c = *t;
  }
  // A caller's deadline covers TLS; the HTTP server bounds the first
  // request by handshakeBy and keeps its own idle time after it.
  raw->SetDeadline(net::kNoDeadline);
  const std::string remote = c->RemoteAddr().String();
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      c->Close();
      co_return;
    }
    conns_[remote] = ConnState{c, 0};
  }
  std::weak_ptr<Service> weak = weak_from_this();
  httpserver::Handler handler = [weak](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->ServeHTTP(w, r);
  };
  httpserver::Options opts;
  opts.idleTimeout = std::chrono::seconds(30);
  opts.firstRequestBy = handshakeBy;
  co_await httpserver::ServeConn(c, std::move(handler), opts);
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(remote); it != conns_.end() && it->second.conn == c) conns_.erase(it);
}

asio::awaitable<void> Service::acceptLoop(net::ListenerPtr l) {
  std::weak_ptr<Service> weak = weak_from_this();
  for (;;) {
    auto c = co_await l->Accept();
    auto self = weak.lock();
    if (!c) {
      if (self && !self->closing_) log::Errorln("HTTP server close: {}", c.error().Message());
      co_return;
    }
    if (!self) {
      (*c)->Close();
      co_return;
    }
    // The connection stays on the executor that accepted it.
    runtime::Spawn((*c)->GetExecutor(), self->ServeConn(*c), "trusttunnel connection");
  }
}

Error Service::Start(const asio::any_io_executor& ex, net::ListenerPtr tcp, net::PacketConnPtr udp,
                     std::shared_ptr<const tls::Config> tls) {
  tls_ = WithHTTPProtocols(tls);
  if (tcp) {
    tcpListener_ = tcp;
    runtime::Spawn(ex, acceptLoop(tcp), "trusttunnel accept");
  }
  if (udp) {
    if (!tls) return Error::New("trusttunnel: HTTP/3 needs a TLS configuration");
    if (Error e = configHTTP3Server(udp, *tls)) return e;
  }
  return {};
}

Error Service::configHTTP3Server(net::PacketConnPtr udp, const tls::Config& tls) {
  tls::Config h3 = tls;
  h3.NextProtos = {"h3"};
  auto settings = quictls::FromTLSConfig(h3);
  if (!settings) return settings.error();
  quic::Config qc;
  qc.maxIdleTimeout = std::chrono::seconds(74);
  qc.maxIncomingStreams = uint64_t(1) << 60;
  qc.allow0RTT = true;
  auto l = quic::Listener::Listen(udp, std::move(*settings), qc);
  if (!l) return l.error();
  std::weak_ptr<Service> weak = weak_from_this();
  auto server = httpserver::NewHTTP3Server([weak](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->ServeHTTP(w, r);
  });
  server->SetConnHook([cc = o_.QUICCongestionControl, cwnd = o_.QUICCwnd,
                       profile = o_.QUICBBRProfile](const quic::ConnectionPtr& qc) {
    tuic::common::SetCongestionController(*qc, cc, cwnd, profile);
  });
  h3Server_ = server;
  quicListener_ = *l;
  udpConn_ = udp;
  auto serve = [](std::weak_ptr<Service> weak, std::shared_ptr<http3::Server> server,
                  quic::ListenerPtr l) -> asio::awaitable<void> {
    Error e = co_await server->Serve(l);
    auto self = weak.lock();
    if (e && self && !self->closing_) log::Errorln("HTTP3 server close: {}", e.Message());
  };
  runtime::Spawn(udp->GetExecutor(), serve(weak, server, *l), "trusttunnel http3");
  return {};
}

asio::awaitable<Error> Service::Close() {
  std::vector<net::ConnPtr> idle;
  std::shared_ptr<asio::steady_timer> timer;
  bool waitTunnels = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) co_return Error{};
    closing_ = true;
    if (tcpListener_) {
      timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      drained_ = timer;
      for (auto& [_, st] : conns_) {
        if (st.active == 0) idle.push_back(st.conn);
        else waitTunnels = true;
      }
    }
  }
  std::vector<Error> errs;
  if (tcpListener_) errs.push_back(Error(tcpListener_->Close()));
  for (auto& c : idle) c->Close();
  if (waitTunnels) {
    timer->expires_after(o_.ShutdownTimeout);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) errs.insert(errs.begin(), Error::New("context deadline exceeded"));
  }
  std::vector<net::ConnPtr> rest;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, st] : conns_) rest.push_back(st.conn);
    drained_.reset();
  }
  for (auto& c : rest) c->Close();
  if (h3Server_) h3Server_->Close();
  if (udpConn_) errs.push_back(Error(udpConn_->Close()));
  co_return Error::Join(errs);
}

}  // namespace veltrane::transport::trusttunnel
