#include "core/listener/shadowquic/shadowquic.h"

#include "core/common/netip/netip.h"
#include "core/common/utils/utils.h"
#include "core/listener/inner/inner.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/jls/quic.h"
#include "core/transport/shadowquic/protocol.h"
#include "core/transport/shadowquic/server.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>

namespace veltrane::listener::shadowquic {

namespace ai = adapter::inbound;
namespace sq = transport::shadowquic;

namespace {

// One datagram of an association as the tunnel sees it.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  explicit Packet(sq::ServerUDPPacket p) : p_(std::move(p)) {}
  std::span<const uint8_t> Data() const override { return p_.data.Bytes(); }
  void Drop() override { p_.data = buf::Buffer(); }
  net::Address LocalAddr() const override { return p_.source; }
  net::Address InAddr() const override { return p_.inAddr; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    auto ec = co_await p_.WriteBack(b, addr);
    if (ec) co_return Error(ec);
    co_return b.size();
  }

 private:
  sq::ServerUDPPacket p_;
};

struct Shared {
  sing::ListenerHandlerPtr handler;
  constant::TunnelPtr tunnel;
  ai::Additions additions;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::weak_ptr<sq::Server>> servers;  // to close with the listener
};

// The stream is the handler's from here; the server hears success at once.
asio::awaitable<Error> handleTcp(std::shared_ptr<Shared> sh, net::ConnPtr conn, transport::socks5::Addr dest,
                                 std::string user) {
  sh->handler->SpawnSocket(std::move(dest), std::move(conn), std::move(user));
  co_return Error();
}

// Straight to the tunnel with the listener's additions and the user.
void takeUdp(const std::shared_ptr<Shared>& sh, sq::ServerUDPPacket p) {
  ai::Additions a = sh->additions;
  if (!p.user.empty()) a.push_back(ai::WithInUser(p.user));
  transport::socks5::Addr dest = *p.destination;
  auto pkt = std::make_shared<Packet>(std::move(p));
  auto md = ai::NewPacket(dest, *pkt, constant::Type::kShadowQuic, a);
  sh->tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
}

// The UDP path to the JLS upstream for one refused client, through the
// tunnel with the upstream's proxy, its answers paced at the rate limit.
struct Upstream {
  std::string addr, proxy;
  uint64_t rateLimit = 0;
};
asio::awaitable<Result<quic::TLSSettings::Forward>> dialUpstream(std::shared_ptr<Shared> sh, Upstream up) {
  auto ex = co_await asio::this_coro::executor;
  auto r = inner::HandleUdp(ex, sh->tunnel, "udp", up.addr, up.proxy);
  if (!r) co_return r.error();
  quic::TLSSettings::Forward f{r->conn, r->target, nullptr};
  if (up.rateLimit > 0) {
    auto limiter = std::make_shared<transport::jls::BitRateLimiter>(up.rateLimit);
    f.pace = [limiter](size_t n) -> asio::awaitable<void> { co_await limiter->WaitN(Context::Background(), n); };
  }
  co_return f;
}

asio::awaitable<void> serveSocket(std::shared_ptr<Shared> sh, sq::ServerOption opt, net::PacketConnPtr socket) {
  auto server = sq::Server::New(std::move(opt), socket);
  if (!server) {
    log::Warnln("ShadowQuic server closed: {}", server.error().Message());
    co_return;
  }
  {
    std::lock_guard lk(sh->mu);
    if (sh->closed.load()) (*server)->Close();
    sh->servers.push_back(*server);
  }
  Error err = co_await (*server)->Serve();
  (*server)->Close();
  if (!sh->closed.load()) log::Warnln("ShadowQuic server closed: {}", err.Message());
}

}  // namespace

std::string DefaultJLSServerName(std::string_view addr) {
  std::string_view host, port;
  if (!netip::SplitHostPort(addr, host, port)) host = addr;
  if (netip::IPAddr::Parse(host) || host.find(':') != std::string_view::npos) return "";
  return std::string(host);
}

void FillDefaults(config::ShadowQuicServer& cfg) {
  if (cfg.MaxIdleTime == 0) cfg.MaxIdleTime = 30000;
  if (cfg.MaxDatagramFrameSize == 0) cfg.MaxDatagramFrameSize = 1400;
  if (cfg.CWND == 0) cfg.CWND = 32;
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::ShadowQuicServer& record, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  if (boost::algorithm::trim_copy(record.JLSUpstream.Addr).empty()) {
    return Error::New("shadowquic: jls-upstream.addr is required");
  }
  auto sh = std::make_shared<Shared>();
  sh->additions = additions.empty() ? DefaultAdditions("DEFAULT-SHADOWQUIC") : std::move(additions);
  sh->tunnel = tunnel;
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kShadowQuic,
                                       .Additions = sh->additions,
                                       .UDPTimeout = {},
                                       .MuxOption = record.MuxOption});
  if (!h) return h.error();
  sh->handler = std::move(*h);

  // TLS: JLS with the users, a fresh P-256 certificate at every New.
  transport::jls::QUICServerConfig jc;
  jc.ServerName = record.JLSUpstream.SNI.empty() ? DefaultJLSServerName(record.JLSUpstream.Addr) : record.JLSUpstream.SNI;
  for (const auto& u : record.Users) jc.Users.push_back({u.Username, u.Password});
  auto engine = transport::jls::NewQUICServerEngine(std::move(jc));
  if (!engine) return engine.error();
  quic::TLSSettings tls;
  tls.alpn = record.ALPN.empty() ? std::vector<std::string>{"h3"} : record.ALPN;
  tls.engine = std::move(*engine);
  Upstream up{record.JLSUpstream.Addr, record.JLSUpstream.Proxy, record.JLSUpstream.RateLimit};
  tls.forwardRefused = [sh, up](net::Address) { return dialUpstream(sh, up); };

  config::ShadowQuicServer cfg = record;
  FillDefaults(cfg);
  std::vector<uint32_t> versions{sq::QUICVersion1};
  if (!cfg.QUICVersions.empty()) {
    auto v = sq::ParseQUICVersions(cfg.QUICVersions);
    if (!v) return v.error();
    versions = std::move(*v);
    // Without the QUIC library's version 2 only version 1 is served; a
    // list without it serves no one.
    if (!quic::VersionSupported(sq::QUICVersion2)) {
      std::erase(versions, sq::QUICVersion2);
      if (versions.empty()) return Error::New("shadowquic: QUIC version 2 is not available in this build");
    }
  }

  sq::ServerOption opt;
  opt.TLSConfig = std::move(tls);
  auto& qc = opt.QUICConfig;
  qc.maxIdleTimeout = std::chrono::milliseconds(cfg.MaxIdleTime);
  qc.maxIncomingStreams = qc.maxIncomingUniStreams = 4294967295ULL;
  qc.initialStreamReceiveWindow = cfg.ReceiveWindowConn > 0 ? uint64_t(cfg.ReceiveWindowConn) : 1572864;
  qc.maxStreamReceiveWindow = cfg.ReceiveWindowConn > 0 ? uint64_t(cfg.ReceiveWindowConn) : 15728640;
  qc.initialConnectionReceiveWindow = cfg.ReceiveWindow > 0 ? uint64_t(cfg.ReceiveWindow) : 6710886;
  qc.maxConnectionReceiveWindow = cfg.ReceiveWindow > 0 ? uint64_t(cfg.ReceiveWindow) : 67108864;
  qc.enableDatagrams = true;
  qc.allow0RTT = cfg.ZeroRTT;
  qc.versions = versions;
  qc.disablePathMTUDiscovery = cfg.DisableMTUDiscovery;
  opt.CongestionController = cfg.CongestionController;
  opt.SendBPS = utils::StringToBps(cfg.Up);
  opt.ReceiveBPS = utils::StringToBps(cfg.Down);
  opt.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  opt.CWND = cfg.CWND;
  opt.BBRProfile = cfg.BBRProfile;
  opt.HandleTcpFn = [sh](net::ConnPtr conn, transport::socks5::Addr dest, std::string user) {
    return handleTcp(sh, std::move(conn), std::move(dest), std::move(user));
  };
  // Taken as they arrive: the tunnel queues them itself.
  opt.TakeUdpFn = [sh](sq::ServerUDPPacket& p) { takeUdp(sh, std::move(p)); };

  std::vector<std::string> pieces;
  for (auto piece : SplitListen(cfg.Listen)) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  ProtocolSockets p;
  p.name = "shadowquic";
  p.packets = [sh, opt](net::PacketConnPtr socket) { return serveSocket(sh, opt, std::move(socket)); };
  p.closed = [sh] {
    std::vector<std::weak_ptr<sq::Server>> servers;
    {
      std::lock_guard lk(sh->mu);
      sh->closed.store(true);
      servers.swap(sh->servers);
    }
    for (auto& w : servers)
      if (auto s = w.lock()) s->Close();
  };
  return MultiAddrListener::New(exs, lc, fmt::format("{}", fmt::join(pieces, ",")), cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::shadowquic
