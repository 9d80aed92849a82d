#include "core/dns/server/server.h"

#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/context/context.h"
#include "core/log/log.h"

#include <array>
#include <chrono>
#include <vector>

namespace veltrane::dns::server {

namespace dm = dnsmsg;

const Error ErrNoQuestion = Error::New("at least one question is required");

namespace {
// The answer size a server offers to EDNS0 clients.
constexpr uint16_t kEdnsSize = 1232;
// How long a TCP client may stay silent between queries, and take to send
// one once it started.
constexpr auto kTcpIdleTimeout = std::chrono::seconds(8);
constexpr auto kTcpReadTimeout = std::chrono::seconds(2);
}  // namespace

asio::awaitable<Result<dm::Msg>> Service::ServeMsg(Context::Ptr ctx, const dm::Msg& msg) {
  if (msg.Question.empty()) co_return ErrNoQuestion;
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto res = co_await handler_->Handle(dctx, msg);
  if (!res.ok()) co_return res;
  if (const dm::RR* opt = msg.Opt(); opt != nullptr && res->Opt() == nullptr) {
    res->Additional.push_back(dm::MakeOpt(kEdnsSize, dm::OptDo(*opt)));
  }
  co_return res;
}

asio::awaitable<dm::Msg> Server::ServeDNS(bool isUDP, const dm::Msg& request) {
  resolver::ServicePtr svc = GetService();
  Result<dm::Msg> res = Error::New("dns server has no service");
  if (svc) res = co_await svc->ServeMsg(Context::Background(), request);
  if (!res.ok()) {
    dm::Msg m;
    m.SetRcode(request, dm::RcodeServerFailure);
    co_return m;
  }
  dm::Msg m = std::move(*res);
  if (isUDP) {
    const dm::RR* opt = request.Opt();
    m.Truncate(opt != nullptr ? dm::OptUDPSize(*opt) : dm::MinMsgSize);
  }
  co_return m;
}

bool Server::AdoptUDP(net::PacketConnPtr c) {
  std::lock_guard lk(mu_);
  if (shut_) {
    c->Close();
    return false;
  }
  udp_ = std::move(c);
  return true;
}

bool Server::AdoptTCP(net::ListenerPtr l) {
  std::lock_guard lk(mu_);
  if (shut_) {
    l->Close();
    return false;
  }
  tcp_ = std::move(l);
  return true;
}

void Server::Shutdown() {
  net::PacketConnPtr udp;
  net::ListenerPtr tcp;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    udp = std::move(udp_);
    tcp = std::move(tcp_);
  }
  if (tcp) tcp->Close();
  if (udp) udp->Close();
}

std::string Server::UDPAddr() const {
  std::lock_guard lk(mu_);
  return udp_ ? udp_->LocalAddr().String() : std::string();
}

std::string Server::TCPAddr() const {
  std::lock_guard lk(mu_);
  return tcp_ ? tcp_->Addr().String() : std::string();
}

namespace {

bool IsQuery(const Result<dm::Msg>& m) { return m.ok() && !m->Response; }

asio::awaitable<void> answerDatagram(ServerPtr srv, net::PacketConnPtr conn, net::Datagram d) {
  auto req = dm::Unpack(d.payload.Bytes());
  if (!IsQuery(req)) co_return;
  dm::Msg reply = co_await srv->ServeDNS(true, *req);
  auto out = dm::Pack(reply, {.compress = true});
  if (!out.ok()) co_return;
  (void)co_await conn->WriteTo(*out, d.from);
}

asio::awaitable<void> serveUDP(ServerPtr srv, std::shared_ptr<constant::InboundListenConfig> lc, std::string addr) {
  auto pc = co_await lc->ListenPacket(Context::Background(), "udp", addr);
  if (!pc.ok()) {
    log::Errorln("Start DNS server(UDP) error: {}", pc.error().Message());
    co_return;
  }
  net::PacketConnPtr conn = *pc;
  if (Error e = sockopt::UDPReuseaddr(*conn)) log::Warnln("Failed to Reuse UDP Address: {}", e.Message());
  log::Infoln("DNS server(UDP) listening at: {}", conn->LocalAddr().String());
  if (!srv->AdoptUDP(conn)) co_return;
  int failures = 0;
  for (;;) {
    net::Datagram d = co_await conn->WaitReadFrom();
    if (d.ec) {
      // Closed by Shutdown, or failing for good.
      if (d.ec == std::errc::operation_canceled || d.ec == NetErrc::closed || ++failures > 100) break;
      continue;
    }
    failures = 0;
    auto ex = conn->GetExecutor();
    runtime::Spawn(ex, answerDatagram(srv, conn, std::move(d)), "dns-udp");
  }
  conn->Close();
}

asio::awaitable<void> serveStream(ServerPtr srv, net::ConnPtr conn) {
  std::vector<uint8_t> in, out;
  for (;;) {
    std::array<uint8_t, 2> len{};
    conn->SetReadDeadline(net::Clock::now() + kTcpIdleTimeout);
    if (co_await net::ReadFull(*conn, len)) break;
    const size_t n = (size_t{len[0]} << 8) | len[1];
    if (n == 0) break;
    in.resize(n);
    conn->SetReadDeadline(net::Clock::now() + kTcpReadTimeout);
    if (co_await net::ReadFull(*conn, in)) break;
    auto req = dm::Unpack(in);
    if (!IsQuery(req)) break;
    dm::Msg reply = co_await srv->ServeDNS(false, *req);
    out.assign(2, 0);
    std::vector<uint8_t> body;
    if (dm::Pack(reply, body, {.compress = true})) break;
    out[0] = static_cast<uint8_t>(body.size() >> 8);
    out[1] = static_cast<uint8_t>(body.size());
    out.insert(out.end(), body.begin(), body.end());
    auto w = co_await conn->Write(out);
    if (w.ec) break;
  }
  conn->Close();
}

asio::awaitable<void> serveTCP(ServerPtr srv, std::shared_ptr<constant::InboundListenConfig> lc, std::string addr) {
  auto l = co_await lc->Listen(Context::Background(), "tcp", addr);
  if (!l.ok()) {
    log::Errorln("Start DNS server(TCP) error: {}", l.error().Message());
    co_return;
  }
  net::ListenerPtr listener = *l;
  log::Infoln("DNS server(TCP) listening at: {}", listener->Addr().String());
  if (!srv->AdoptTCP(listener)) co_return;
  int failures = 0;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c.ok()) {
      if (c.error().Is(std::make_error_code(std::errc::operation_canceled)) || c.error().Is(NetErrc::closed) ||
          ++failures > 100) {
        break;
      }
      continue;
    }
    failures = 0;
    net::ConnPtr conn = *c;
    auto ex = conn->GetExecutor();
    runtime::Spawn(ex, serveStream(srv, conn), "dns-tcp");
  }
  listener->Close();
}

std::mutex gMu;
ServerPtr gServer;
std::string gAddress;

}  // namespace

void ReCreateServer(const asio::any_io_executor& ex, std::string addr,
                    std::shared_ptr<constant::InboundListenConfig> listenConfig, resolver::ServicePtr service) {
  std::lock_guard lk(gMu);
  if (addr == gAddress && service) {
    if (gServer) gServer->SetService(std::move(service));
    return;
  }
  if (gServer) gServer->Shutdown();
  gServer.reset();
  gAddress.clear();
  if (addr.empty() || !listenConfig || !service) return;
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(addr, host, port, &err)) {
    log::Errorln("Start DNS server error: {}", err);
    return;
  }
  if (port.empty() || port == "0") return;
  gAddress = addr;
  gServer = std::make_shared<Server>(std::move(service));
  // Each task keeps the record it was started for: a socket that opens
  // after a later apply replaced that record is closed at once.
  runtime::Spawn(ex, serveUDP(gServer, listenConfig, addr), "dns-server-udp");
  runtime::Spawn(ex, serveTCP(gServer, listenConfig, addr), "dns-server-tcp");
}

ServerPtr CurrentServer() {
  std::lock_guard lk(gMu);
  return gServer;
}

std::string CurrentAddress() {
  std::lock_guard lk(gMu);
  return gAddress;
}

}  // namespace veltrane::dns::server
