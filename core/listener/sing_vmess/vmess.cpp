#include "core/listener/sing_vmess/vmess.h"

#include "core/common/net/adapters.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/component/ca/clock.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/server.h"
#include "core/listener/base/tls.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/sing/sing.h"
#include "core/listener/sing_shadowsocks/ssurl.h"
#include "core/transport/mkcp/mkcp.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/zorev/server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace veltrane::listener::sing_vmess {

namespace ai = adapter::inbound;
namespace s5 = transport::socks5;
namespace vp = transport::vmess::protocol;

namespace {

// How often the legacy auth values move with the clock, and how far ahead
// of it they reach.
constexpr int64_t kRenewSeconds = 10;
// The most header bytes read before a request must have parsed.
constexpr size_t kMaxHeader = 4096;

using Auth = std::array<uint8_t, 16>;
struct AuthHash {
  size_t operator()(const Auth& a) const noexcept {
    size_t h;
    std::memcpy(&h, a.data(), sizeof(h));
    return h;
  }
};

}  // namespace

struct Service::State {
  sing::ListenerHandlerPtr handler;
  Clock clock;
  std::vector<std::string> names;
  vp::UserTable aead;    // primary ids only: the AEAD form
  vp::UserTable legacy;  // with the alternative ids

  mutable std::mutex mu;
  // Legacy auth values of every id over the window: user and time.
  std::unordered_map<Auth, std::pair<size_t, int64_t>, AuthHash> legacyAuth;
  int64_t legacyFrom = 0, legacyTo = -1;  // seconds covered
  // AEAD auth ids accepted: two generations, each at least as long as the
  // window is wide, so an id is remembered as long as it can be valid.
  std::set<Auth> seen, seenOld;
  int64_t seenSince = 0;
  bool closed = false;
  std::shared_ptr<asio::steady_timer> timer;

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  }

  // Moves the legacy window to [now - 120 s, now + 120 s + renew].
  void Renew(int64_t now) {
    const int64_t from = now - vp::kMaxTimeDiff.count(), to = now + vp::kMaxTimeDiff.count() + kRenewSeconds;
    std::unordered_map<Auth, std::pair<size_t, int64_t>, AuthHash> add;
    for (size_t u = 0; u < legacy.size(); u++) {
      const auto& ids = legacy.IDs(u);
      if (ids.size() < 2) continue;  // no alterIds: AEAD only
      for (const auto& id : ids) {
        for (int64_t t = std::max(from, legacyTo + 1); t <= to; t++) add[vp::LegacyAuth(id, t)] = {u, t};
      }
    }
    std::lock_guard lk(mu);
    std::erase_if(legacyAuth, [from](const auto& e) { return e.second.second < from; });
    legacyAuth.merge(add);
    legacyFrom = from;
    legacyTo = to;
  }

  // Whether an AEAD auth id was accepted before; records it when new.
  bool Seen(std::span<const uint8_t, 16> id) {
    Auth a;
    std::copy(id.begin(), id.end(), a.begin());
    const int64_t now = Now();
    std::lock_guard lk(mu);
    if (now - seenSince >= 2 * vp::kMaxTimeDiff.count()) {
      seenOld = std::move(seen);
      seen.clear();
      seenSince = now;
    }
    if (seenOld.count(a)) return true;
    return !seen.insert(a).second;
  }

  std::optional<std::pair<size_t, int64_t>> Legacy(std::span<const uint8_t> b) const {
    if (b.size() < 16) return std::nullopt;
    Auth a;
    std::copy_n(b.begin(), 16, a.begin());
    std::lock_guard lk(mu);
    auto it = legacyAuth.find(a);
    if (it == legacyAuth.end()) return std::nullopt;
    return it->second;
  }
};

Service::Service(sing::ListenerHandlerPtr handler, Clock clock) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->clock = clock ? std::move(clock) : Clock([] { return ca::Now(); });
}

Service::~Service() { Close(); }

Error Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                           const std::vector<int>& alterIds) {
  if (names.size() != uuids.size() || names.size() != alterIds.size()) return Error::New("vmess: users mismatch");
  for (size_t i = 0; i < names.size(); i++) {
    if (alterIds[i] < 0 || alterIds[i] > 65535) return Error::Format("vmess: invalid alterId: {}", alterIds[i]);
    const auto id = utils::UUIDMap(uuids[i]);
    st_->aead.Add(id, 0);
    st_->legacy.Add(id, uint16_t(alterIds[i]));
    st_->names.push_back(names[i]);
  }
  return {};
}

namespace {

asio::awaitable<void> renewLoop(std::shared_ptr<Service::State> st, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(std::chrono::seconds(kRenewSeconds));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return;
    }
    st->Renew(st->Now());
  }
}

}  // namespace

void Service::Start(asio::any_io_executor ex) {
  st_->Renew(st_->Now());
  if (!ex) ex = runtime::BackgroundExecutor();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->timer = timer;
  }
  runtime::Spawn(ex, renewLoop(st_, timer), "vmess legacy auth");
}

void Service::Close() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    timer = std::move(st_->timer);
  }
  // The timer is the task's: cancelled on its executor.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

size_t Service::LegacyAuthCount() const {
  std::lock_guard lk(st_->mu);
  return st_->legacyAuth.size();
}

asio::awaitable<Error> Service::NewConnection(net::ConnPtr c) {
  auto st = st_;
  std::vector<uint8_t> in(kMaxHeader);
  size_t have = 0;
  vp::ParsedRequest req;
  auto seen = [st](std::span<const uint8_t, 16> id) { return st->Seen(id); };
  while (req.size == 0) {
    if (have == in.size()) co_return Error::New("vmess: request header too long");
    auto r = co_await c->Read(std::span<uint8_t>(in).subspan(have));
    have += r.n;
    if (r.n == 0 && r.ec) co_return Error(r.ec);
    const std::span<const uint8_t> b(in.data(), have);
    Result<vp::ParsedRequest> p = vp::ParsedRequest{};
    if (auto legacy = st->Legacy(b)) {
      p = vp::ParseLegacyRequest(b, st->legacy, legacy->first, legacy->second);
    } else {
      p = vp::ParseSealedRequest(b, st->aead, st->Now(), seen);
    }
    if (!p) {
      LogRefusedLogin("VMess", InNameOf(st->handler->Config().Additions), c->RemoteAddr(), p.error().Message());
      co_return p.error();
    }
    if (p->size == 0 && r.ec) co_return Error(r.ec);
    req = std::move(*p);
  }
  // The request is whole: the relay keeps its own idle rules from here.
  EndHandshake(*c);
  const auto& h = req.header;
  if (h.command != vp::kCommandTCP && h.command != vp::kCommandUDP && h.command != vp::kCommandMux) {
    co_return Error::Format("vmess: unknown command: {}", h.command);
  }
  auto ctx = sing::WithUser(Context::Background(), st->names.at(req.user));
  auto stream = vp::NewServerConn(c, req, std::vector<uint8_t>(in.begin() + req.size, in.begin() + have));
  sing::SessionMetadata md{"Vmess", c->RemoteAddr(), fronts::Origin(h.addr)};
  Error err;
  switch (h.command) {
    case vp::kCommandTCP:
      err = co_await st->handler->NewConnection(ctx, std::move(stream), std::move(md));
      break;
    case vp::kCommandUDP: {
      // A packet-addr destination is unwrapped by the handler.
      auto pc = net::NewThreadSafePacketConn(vp::NewServerPacketConn(stream, md.Destination));
      err = co_await st->handler->NewPacketConnection(ctx, std::move(pc), std::move(md));
      break;
    }
    default:
      md.Destination = net::Address::Socks({}, std::string(sing::kVmessMuxDestination), 0);
      err = co_await st->handler->NewConnection(ctx, std::move(stream), std::move(md));
  }
  if (err) st->handler->NewError(ctx, err);
  co_return Error();
}

asio::awaitable<void> HandleConn(ServicePtr s, net::ConnPtr c) {
  // A refused request is closed with nothing written back.
  Error err = co_await s->NewConnection(c);
  (void)err;
  c->Close();
}

Result<ServicePtr> NewService(const config::VmessServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions,
                              Service::Clock clock) {
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kVmess,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-VMESS")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  if (cfg.ZorevConfig.Enable) {
    if (cfg.MKCPConfig.Enable) return Error::New("mkcp-config is unavailable in mekya");
    if (!cfg.WsPath.empty() || !cfg.GrpcServiceName.empty()) return Error::New("ws and grpc are unavailable in mekya");
  }
  auto s = std::make_shared<Service>(std::move(*h), std::move(clock));
  std::vector<std::string> names, uuids;
  std::vector<int> alterIds;
  for (const auto& u : cfg.Users.value_or(std::vector<config::VmessUser>{})) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    alterIds.push_back(u.AlterID);
  }
  if (auto err = s->UpdateUsers(names, uuids, alterIds)) return err;
  auto m = fronts::ModesOf(cfg, !cfg.TLSMirrorConfig.PrimaryKey.empty());
  if (!m) return m.error();
  if (cfg.MKCPConfig.Enable) {
    if (m->ShadowTLS) return Error::New("ShadowTLS only supports TCP transports");
    if (m->ResTLS) return Error::New("Restls only supports TCP transports");
    if (m->JLS) return Error::New("JLS only supports TCP transports");
  }
  s->Start();
  return s;
}

namespace {

// An mKCP listener seen as a stream listener, so that the security layer
// and the accept loop of TCP serve its conversations unchanged.
class MKCPListener final : public net::Listener {
 public:
  explicit MKCPListener(std::shared_ptr<transport::mkcp::Listener> l) : l_(std::move(l)) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override { return l_->Accept(); }
  std::error_code Close() override {
    l_->Close();
    return {};
  }
  net::Address Addr() const override { return l_->Addr(); }

 private:
  std::shared_ptr<transport::mkcp::Listener> l_;
};

// The UDP sockets of one listen piece, each under an mKCP listener. When
// one cannot be started, every socket of the piece is closed.
Result<std::vector<net::ListenerPtr>> ListenMKCP(const Executors& exs, const constant::InboundListenConfig* lc,
                                                 std::string_view piece, const transport::mkcp::Config& kc) {
  auto opened = ListenUDP(exs, lc, piece);
  if (!opened) return opened.error();
  std::vector<net::ListenerPtr> out;
  for (size_t i = 0; i < opened->size(); ++i) {
    auto l = transport::mkcp::Listen((*opened)[i], kc);
    if (!l) {
      for (auto& m : out) m->Close();
      for (size_t j = i; j < opened->size(); ++j) (*opened)[j]->Close();
      return l.error();
    }
    out.push_back(std::make_shared<MKCPListener>(std::move(*l)));
  }
  return out;
}

// The frame with no socket of its own; every piece of listen gets the
// carrier's listeners (open), which carry p's streams.
using OpenPiece = std::function<Result<std::vector<net::ListenerPtr>>(std::string_view piece)>;
Result<MultiAddrListenerPtr> NewOverCarrier(const Executors& exs, const constant::InboundListenConfig* lc,
                                            const config::VmessServer& cfg, ProtocolSockets p,
                                            const std::string& carrier, const OpenPiece& open,
                                            const StreamListener::Prepare& prepare) {
  ProtocolSockets none;
  none.name = p.name;
  none.closed = std::move(p.closed);
  auto l = MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(none));
  if (!l) return l.error();
  for (const auto& piece : SplitListen(cfg.Listen)) {
    auto t = std::make_shared<StreamListener>();
    auto err =
        t->Start(exs, open(piece), p.stream, {.name = p.name + " " + carrier, .handshake = true, .prepare = prepare});
    if (err) {
      (*l)->Close();
      return err;
    }
    (*l)->Add(std::move(t));
  }
  return l;
}

// The TCP sockets of one listen piece in p's security layer, all under one
// mekya listener (one session table for the piece: a client's requests
// reach whichever socket the kernel picks).
Result<std::vector<net::ListenerPtr>> ListenMekya(const Executors& exs, const constant::InboundListenConfig* lc,
                                                  std::string_view piece, const StreamListener::Prepare& wrap,
                                                  const transport::zorev::Config& zc) {
  auto opened = ListenTCP(exs, lc, piece);
  if (!opened) return opened.error();
  auto sockets = std::move(*opened);
  auto closeAll = [&sockets] {
    for (auto& l : sockets) l->Close();
  };
  if (wrap) {
    if (auto err = wrap(sockets)) {
      closeAll();
      return err;
    }
  }
  std::vector<asio::any_io_executor> on(exs.List().begin(), exs.List().end());
  auto m = transport::zorev::Listener::Listen(Context::Background(), std::move(on), sockets, zc);
  if (!m) {
    closeAll();
    return m.error();
  }
  return std::vector<net::ListenerPtr>{*m};
}

}  // namespace

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::VmessServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  // TLSMirror's enrolment wrapper stands in for the tunnel of everything
  // this listener serves, so control connections never leave the engine.
  std::shared_ptr<tlsmirror::Builder> mirror;
  if (!cfg.TLSMirrorConfig.PrimaryKey.empty()) {
    const auto& t = cfg.TLSMirrorConfig;
    tlsmirror::Options o;
    o.PrimaryKey = t.PrimaryKey;
    o.Dest = t.Dest;
    o.Proxy = t.Proxy;
    o.ExplicitNonceCipherSuites = t.ExplicitNonceCipherSuites.value_or(std::vector<uint16_t>{});
    o.DeferInstanceDerivedWriteTime = {t.DeferInstanceDerivedWriteTime.BaseNanoseconds,
                                       t.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds};
    o.TransportLayerPadding = t.TransportLayerPadding;
    if (t.ConnectionEnrolment) {
      o.ConnectionEnrolment = transport::tlsmirror::ConnectionEnrolment{t.ConnectionEnrolment->PrimaryIngressOutbound,
                                                                        t.ConnectionEnrolment->PrimaryEgressOutbound};
    }
    o.SequenceWatermarkingEnabled = t.SequenceWatermarkingEnabled;
    mirror = std::make_shared<tlsmirror::Builder>(std::move(o), tunnel);
    tunnel = mirror->WrapTunnel(tunnel);
  }
  auto s = NewService(cfg, tunnel, std::move(additions));
  if (!s) return s.error();
  ServicePtr service = *s;
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) {
    service->Close();
    return layer.error();
  }
  auto p = fronts::Sockets("vmess", cfg, tunnel,
                           [service](net::ConnPtr c) { return HandleConn(service, std::move(c)); });
  if (*layer) {
    p.wrap = std::move(*layer);
  } else if (mirror) {
    p.wrap = [mirror](std::vector<net::ListenerPtr>& sockets) -> Error {
      for (auto& l : sockets) l = mirror->NewListener(std::move(l));
      return Error();
    };
  }
  if (cfg.ZorevConfig.Enable && !*layer && !mirror) {
    // mekya speaks HTTP/1.1 or HTTP/2, as the client's TLS negotiates.
    p.wrap = [tlsRecord = fronts::TLSRecord(cfg, cfg.RealityConfig,
                                            fronts::NextProtos(cfg.WsPath, cfg.GrpcServiceName, true)),
              tunnel](std::vector<net::ListenerPtr>& sockets) { return WrapTLS(sockets, tlsRecord, tunnel); };
  }
  p.closed = [service] { service->Close(); };
  // mKCP's security layer wraps each conversation; mekya's wraps the TCP
  // sockets under it.
  if (cfg.MKCPConfig.Enable) {
    const auto kc = transport::mkcp::ConfigFrom(cfg.MKCPConfig);
    auto wrap = p.wrap;
    return NewOverCarrier(
        exs, lc, cfg, std::move(p), "mkcp", [&](std::string_view piece) { return ListenMKCP(exs, lc, piece, kc); },
        wrap);
  }
  if (cfg.ZorevConfig.Enable) {
    const auto zc = transport::zorev::ConfigFrom(cfg.ZorevConfig);
    auto wrap = p.wrap;
    return NewOverCarrier(
        exs, lc, cfg, std::move(p), "mekya",
        [&](std::string_view piece) { return ListenMekya(exs, lc, piece, wrap, zc); }, {});
  }
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = sing_shadowsocks::ParseServerURL(text, "vmess");
  if (!u) return u.error();
  return VmessURL{u->addr, u->cipher, u->password};
}

}  // namespace veltrane::listener::sing_vmess
