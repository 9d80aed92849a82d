#include "core/listener/trusttunnel/trusttunnel.h"

#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/security.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/trusttunnel/server.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

namespace veltrane::listener::trusttunnel {

namespace ai = adapter::inbound;
namespace ttn = transport::trusttunnel;

namespace {

// The service's tunnels into the listener handler, with the user.
class ToHandler final : public ttn::Handler {
 public:
  explicit ToHandler(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
  asio::awaitable<Error> NewConnection(Context::Ptr ctx, net::ConnPtr c, ttn::InboundInfo m) override {
    auto uctx = sing::WithUser(ctx, m.User);
    sing::SessionMetadata md{m.Protocol, m.Source, m.Destination};
    co_return co_await h_->NewConnection(std::move(uctx), std::move(c), std::move(md));
  }
  asio::awaitable<Error> NewPacketConnection(Context::Ptr ctx, net::PacketConnPtr c, ttn::InboundInfo m) override {
    auto uctx = sing::WithUser(ctx, m.User);
    sing::SessionMetadata md{m.Protocol, m.Source, m.Destination};
    co_return co_await h_->NewPacketConnection(std::move(uctx), std::move(c), std::move(md));
  }

 private:
  sing::ListenerHandlerPtr h_;
};

// Every service of one listener; closed once the sockets are. An HTTP/3
// service closes on its socket's worker, so its QUIC listener is never
// touched from another pool.
struct Services {
  struct Entry {
    ttn::ServicePtr svc;
    asio::any_io_executor ex;
  };
  std::mutex mu;
  std::vector<Entry> list;
  void Add(ttn::ServicePtr s, asio::any_io_executor ex = {}) {
    std::lock_guard lock(mu);
    list.push_back({std::move(s), std::move(ex)});
  }
  void CloseAll() {
    std::vector<Entry> l;
    {
      std::lock_guard lock(mu);
      l.swap(list);
    }
    for (auto& e : l) {
      auto ex = e.ex ? e.ex : PickExecutor();
      asio::co_spawn(ex, [](ttn::ServicePtr s) -> asio::awaitable<void> { co_await s->Close(); }(e.svc),
                     asio::detached);
    }
  }
};

asio::awaitable<void> serveHTTP3(std::shared_ptr<Services> services, ttn::ServiceOptions opt,
                                 std::shared_ptr<const tls::Config> tls, net::PacketConnPtr socket) {
  auto svc = ttn::Service::New(std::move(opt));
  auto ex = socket->GetExecutor();
  if (Error err = svc->Start(ex, nullptr, socket, tls)) {
    log::Errorln("trusttunnel: start HTTP/3 on {}: {}", socket->LocalAddr().String(), err.Message());
    co_return;
  }
  services->Add(svc, ex);
}

}  // namespace

Networks ParseNetworks(const std::vector<std::string>& network) {
  Networks n;
  std::vector<std::string> list = network;
  if (list.empty()) list = {"tcp"};
  for (auto e : list) {
    boost::algorithm::to_lower(e);
    if (e.rfind("tcp", 0) == 0) {
      n.tcp = true;
    } else if (e.rfind("udp", 0) == 0) {
      n.udp = true;
    }
  }
  return n;
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TrustTunnelServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto block = NewServerTLS(cfg, false);
  if (!block) return block.error();
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kTrustTunnel,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-TRUSTTUNNEL")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = {}});
  if (!h) return h.error();
  if (!block->HaveCertificate) return Error::New("disallow using TrustTunnel without certificates config");
  const Networks nets = ParseNetworks(cfg.Network);

  ttn::ServiceOptions opt;
  opt.Ctx = Context::Background();
  opt.Handler = std::make_shared<ToHandler>(*h);
  opt.Users = cfg.Users;
  opt.OnRefused = [inName = InNameOf((*h)->Config().Additions)](const net::Address& from) {
    LogRefusedLogin("TrustTunnel", inName, from, "wrong username or password");
  };
  opt.QUICCongestionControl = cfg.CongestionController;
  opt.QUICCwnd = cfg.CWND;
  opt.QUICBBRProfile = cfg.BBRProfile;
  // Prepared once: every connection then takes it as it is.
  std::shared_ptr<const tls::Config> tcpTLS = ttn::WithHTTPProtocols(block->Config);
  // QUIC takes the pair itself, not the loader's callback; an ECH key
  // fails there with the QUIC layer's message.
  std::shared_ptr<const tls::Config> quicTLS;
  if (nets.udp) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return loader.error();
    auto pair = (*loader)();
    if (!pair) return pair.error();
    auto q = std::make_shared<tls::Config>(*block->Config);
    q->GetCertificate = nullptr;
    q->Certificates = {**pair};
    quicTLS = std::move(q);
  }

  auto services = std::make_shared<Services>();
  ProtocolSockets p;
  p.name = "trusttunnel";
  if (nets.tcp) {
    auto svc = ttn::Service::New(opt);
    services->Add(svc);
    // The handshake deadline stays on through TLS (ServeConn lifts it) and
    // bounds the first HTTP request.
    p.stream = [svc, tcpTLS](net::ConnPtr c) { return svc->ServeConn(std::move(c), tcpTLS, HandshakeDeadline()); };
  }
  if (nets.udp) {
    p.packets = [services, opt, quicTLS](net::PacketConnPtr socket) {
      return serveHTTP3(services, opt, quicTLS, std::move(socket));
    };
  }
  p.closed = [services] { services->CloseAll(); };
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::trusttunnel
