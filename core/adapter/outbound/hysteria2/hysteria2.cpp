#include "core/adapter/outbound/hysteria2/hysteria2.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/utils/random.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/utils.h"
#include "core/component/ech/ech.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/conns/udp/hop.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/realm.h"
#include "core/component/http/http.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/transport/tuic/common/quic.h"

namespace veltrane::adapter::outbound::hysteria2 {

namespace hy2 = transport::hysteria2;
namespace tc = transport::tuic::common;

void Hysteria2RealmOption::Describe(structure::Record<Hysteria2RealmOption>& r) {
  r.Field("Enable", &Hysteria2RealmOption::Enable, R"(proxy:"enable,omitempty")");
  r.Field("ServerURL", &Hysteria2RealmOption::ServerURL, R"(proxy:"server-url,omitempty")");
  r.Field("Token", &Hysteria2RealmOption::Token, R"(proxy:"token,omitempty")");
  r.Field("RealmID", &Hysteria2RealmOption::RealmID, R"(proxy:"realm-id,omitempty")");
  r.Field("StunServers", &Hysteria2RealmOption::StunServers, R"(proxy:"stun-servers,omitempty")");
  r.Field("SNI", &Hysteria2RealmOption::SNI, R"(proxy:"sni,omitempty")");
  r.Embed("TLSOptions", &Hysteria2RealmOption::TLSOpts);
  r.Field("ALPN", &Hysteria2RealmOption::ALPN, R"(proxy:"alpn,omitempty")");
}

void Hysteria2Option::Describe(structure::Record<Hysteria2Option>& r) {
  DescribeServer(r);
  r.Field("Ports", &Hysteria2Option::Ports, R"(proxy:"ports,omitempty")");
  r.Field("HopInterval", &Hysteria2Option::HopInterval, R"(proxy:"hop-interval,omitempty")");
  r.Field("Up", &Hysteria2Option::Up, R"(proxy:"up,omitempty")");
  r.Field("Down", &Hysteria2Option::Down, R"(proxy:"down,omitempty")");
  r.Field("Password", &Hysteria2Option::Password, R"(proxy:"password,omitempty")");
  r.Field("Obfs", &Hysteria2Option::Obfs, R"(proxy:"obfs,omitempty")");
  r.Field("ObfsPassword", &Hysteria2Option::ObfsPassword, R"(proxy:"obfs-password,omitempty")");
  r.Field("ObfsMinPacketSize", &Hysteria2Option::ObfsMinPacketSize, R"(proxy:"obfs-min-packet-size,omitempty")");
  r.Field("ObfsMaxPacketSize", &Hysteria2Option::ObfsMaxPacketSize, R"(proxy:"obfs-max-packet-size,omitempty")");
  r.Field("SNI", &Hysteria2Option::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ECHOpts", &Hysteria2Option::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Embed("TLSOptions", &Hysteria2Option::TLSOpts);
  r.Field("ALPN", &Hysteria2Option::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("CWND", &Hysteria2Option::CWND, R"(proxy:"cwnd,omitempty")");
  r.Field("BBRProfile", &Hysteria2Option::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  r.Field("UdpMTU", &Hysteria2Option::UdpMTU, R"(proxy:"udp-mtu,omitempty")");
  r.Field("HandshakeTimeout", &Hysteria2Option::HandshakeTimeout, R"(proxy:"handshake-timeout,omitempty")");
  r.Field("RealmOpts", &Hysteria2Option::RealmOpts, R"(proxy:"realm-opts,omitempty")");
  r.Field("InitialStreamReceiveWindow", &Hysteria2Option::InitialStreamReceiveWindow,
          R"(proxy:"initial-stream-receive-window,omitempty")");
  r.Field("MaxStreamReceiveWindow", &Hysteria2Option::MaxStreamReceiveWindow,
          R"(proxy:"max-stream-receive-window,omitempty")");
  r.Field("InitialConnectionReceiveWindow", &Hysteria2Option::InitialConnectionReceiveWindow,
          R"(proxy:"initial-connection-receive-window,omitempty")");
  r.Field("MaxConnectionReceiveWindow", &Hysteria2Option::MaxConnectionReceiveWindow,
          R"(proxy:"max-connection-receive-window,omitempty")");
}

namespace {

// The adapter's dialer opens every QUIC socket, so its binding and routing
// settings reach the UDP traffic. With a hop list the socket hops among the
// server's ports; Salamander or Gecko go on top when configured.
class PacketDialer final : public tc::PacketDialer {
 public:
  struct Hopping {
    std::vector<uint16_t> ports;
    std::chrono::milliseconds min{0}, max{0};
  };
  PacketDialer(std::shared_ptr<constant::Dialer> d, std::string salamander, std::optional<hy2::GeckoOptions> gecko,
               Hopping hop)
      : d_(std::move(d)), salamander_(std::move(salamander)), gecko_(std::move(gecko)), hop_(std::move(hop)) {}
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address, netip::AddrPort remote) override {
    auto first = co_await d_->ListenPacket(std::move(ctx), network, address, remote);
    if (!first) co_return first.error();
    net::PacketConnPtr pc = *first;
    if (!hop_.ports.empty()) {
      transport::hysteria::HopSettings hs;
      hs.source = net::Address::UDP(remote);
      for (uint16_t p : hop_.ports) hs.targets.push_back(net::Address::UDP({remote.addr, p}));
      hs.minInterval = hop_.min;
      hs.maxInterval = hop_.max;
      hs.open = [d = d_, network, address, remote]() {
        return d->ListenPacket(Context::Background(), network, address, remote);
      };
      pc = transport::hysteria::NewUDPHopPacketConn(pc, std::move(hs));
    }
    if (gecko_) {
      auto g = hy2::NewGeckoPacketConn(pc, *gecko_);
      if (!g) {
        pc->Close();
        co_return g.error();
      }
      co_return *g;
    }
    if (!salamander_.empty()) co_return hy2::NewSalamanderPacketConn(pc, salamander_);
    co_return pc;
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
  std::string salamander_;
  std::optional<hy2::GeckoOptions> gecko_;
  Hopping hop_;
};

Result<Hysteria2RealmOption> DecodeRealm(const yaml::Value& v) {
  Hysteria2RealmOption r;
  if (v.IsNull()) return r;
  if (Error e = RecordDecoder().Decode(v, &r)) return e;
  return r;
}

// The realm's settings: its requests through the adapter's own dialer
// with its TLS settings, STUN names through the proxy-server resolver.
Result<transport::hysteria2::realm::Options> RealmOptions(const Hysteria2RealmOption& ro,
                                                          std::shared_ptr<constant::Dialer> dialer) {
  auto tlsCfg = NewClientTLSConfig(ro.SNI, ro.TLSOpts, ro.ALPN);
  if (!tlsCfg) return tlsCfg.error();
  transport::hysteria2::realm::Options o;
  o.serverURL = ro.ServerURL;
  o.token = ro.Token;
  o.realmID = ro.RealmID;
  o.stunServers = ro.StunServers;
  ca::Option caOpt;
  caOpt.TLSConfig = *tlsCfg;
  std::vector<http::Option> httpOpts{
      http::WithCAOption(caOpt),
      http::WithDial([dialer](Context::Ptr ctx, std::string address) { return dialer->DialContext(ctx, "tcp", address); })};
  o.request = [httpOpts](Context::Ptr ctx, std::string method, std::string url, http::Header h,
                         std::optional<std::string> body) {
    return http::HttpRequest(std::move(ctx), std::move(url), std::move(method), std::move(h), std::move(body),
                             httpOpts);
  };
  o.resolve = [](Context::Ptr ctx, std::string host) -> asio::awaitable<Result<std::vector<netip::IPAddr>>> {
    auto r = co_await resolver::LookupIPWithResolver(ctx, host, resolver::GlobalProxyResolver.Load());
    if (!r) co_return r.error();
    co_return std::vector<netip::IPAddr>(r->begin(), r->end());
  };
  o.log = [](const std::string& line) { log::Infoln("[Hysteria2] {}", line); };
  return o;
}

// The QUIC TLS settings of one dial, after the ECH step when configured (it
// fails there: the QUIC layer takes no ECH).
asio::awaitable<Result<quic::TLSSettings>> DialTLS(Context::Ptr ctx, std::shared_ptr<tls::Config> cfg,
                                                   ech::ConfigPtr echCfg) {
  tls::Config copy = *cfg;
  if (echCfg) {
    if (Error e = co_await ech::ClientHandle(echCfg, ctx, copy)) co_return e;
  }
  co_return quictls::FromTLSConfig(copy);
}

// A socket of the adapter's dialer, the rendezvous and punching on it, then
// QUIC to the address that answered, under the obfuscation.
asio::awaitable<Result<quic::ConnectionPtr>> DialThroughRealm(Context::Ptr ctx,
                                                              std::shared_ptr<constant::Dialer> dialer,
                                                              transport::hysteria2::realm::Options realm,
                                                              std::string salamander,
                                                              std::optional<hy2::GeckoOptions> gecko,
                                                              quic::TLSSettings qtls, quic::Config qcfg) {
  namespace rl = transport::hysteria2::realm;
  // The first STUN server tells the dialer which family the socket needs.
  netip::AddrPort first;
  {
    std::string_view host, port;
    if (netip::SplitHostPort(realm.stunServers.front(), host, port)) {
      std::optional<netip::IPAddr> ip = netip::IPAddr::Parse(host);
      if (!ip) {
        auto r = co_await realm.resolve(ctx, std::string(host));
        if (r && !r->empty()) ip = r->front();
      }
      if (ip) first = {*ip, uint16_t(std::atoi(std::string(port).c_str()))};
    }
  }
  if (!first.IsValid()) co_return Error::Format("realm: cannot resolve STUN server {}", realm.stunServers.front());
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", first);
  if (!pc) co_return pc.error();
  auto sock = rl::Socket::New(*pc);
  auto server = co_await rl::Connect(ctx, realm, sock);
  if (!server) {
    sock->Close();
    co_return server.error();
  }
  net::PacketConnPtr under = sock;
  if (gecko) {
    auto g = hy2::NewGeckoPacketConn(under, *gecko);
    if (!g) {
      sock->Close();
      co_return g.error();
    }
    under = *g;
  } else if (!salamander.empty()) {
    under = hy2::NewSalamanderPacketConn(under, salamander);
  }
  co_return co_await quic::Dial(under, *server, std::move(qtls), std::move(qcfg));
}

}  // namespace

Hysteria2::Hysteria2(const BaseOption& base, Hysteria2Option option) : Base(base), option_(std::move(option)) {}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
  BaseOption b = NewBaseOption(option, constant::AdapterType::kHysteria2, true);
  b.TFO = b.MPTCP = false;  // QUIC: neither applies
  auto a = std::make_shared<Hysteria2>(b, std::move(option));
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  auto& o = a->option_;

  std::string salamander;
  std::optional<hy2::GeckoOptions> gecko;
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (o.Obfs == "salamander") {
      salamander = o.ObfsPassword;
    } else if (o.Obfs == "gecko") {
      gecko = hy2::GeckoOptions{o.ObfsPassword, o.ObfsMinPacketSize, o.ObfsMaxPacketSize};
    } else {
      return Error::Format("unknown obfs type: {}", o.Obfs);
    }
  }

  auto tlsCfg = NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.TLSOpts,
                                   o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN);
  if (!tlsCfg) return tlsCfg.error();
  (*tlsCfg)->MinVersion = tls::VersionTLS13;
  const yaml::Value none;
  const SecurityLayerRecords records{o.ECHOpts, none, none, none, none};
  auto state = ParseSecurityState(records, o.SNI.empty() ? o.Server : o.SNI, "");
  if (!state) return state.error();
  ech::ConfigPtr echCfg = state->ech;

  if (o.UdpMTU == 0) o.UdpMTU = 1197;

  quic::Config qcfg;
  qcfg.enableDatagrams = true;
  qcfg.maxIdleTimeout = std::chrono::seconds(30);
  qcfg.keepAlivePeriod = std::chrono::seconds(10);
  qcfg.initialStreamReceiveWindow = o.InitialStreamReceiveWindow ? o.InitialStreamReceiveWindow : 8 << 20;
  qcfg.maxStreamReceiveWindow = o.MaxStreamReceiveWindow ? o.MaxStreamReceiveWindow : 8 << 20;
  qcfg.initialConnectionReceiveWindow = o.InitialConnectionReceiveWindow ? o.InitialConnectionReceiveWindow : 20 << 20;
  qcfg.maxConnectionReceiveWindow = o.MaxConnectionReceiveWindow ? o.MaxConnectionReceiveWindow : 20 << 20;

  a->up_ = utils::StringToBps(o.Up);
  a->down_ = utils::StringToBps(o.Down);

  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return ranges.error();
    ranges->Range([&](uint16_t p) {
      a->hopPorts_.push_back(p);
      return true;
    });
  }
  if (!a->hopPorts_.empty()) {
    int64_t lo = 0, hi = 0;
    if (!o.HopInterval.empty()) {
      auto r = utils::NewUnsignedRange<uint32_t>(o.HopInterval);
      if (!r) return r.error();
      lo = r->start;
      hi = r->end;
    }
    const int64_t min = lo == 0 ? 30 : lo < 5 ? 5 : lo;
    a->minHop_ = std::chrono::seconds(min);
    a->maxHop_ = std::chrono::seconds(hi < min ? min : hi);
  }
  if (o.Port == 0 && a->hopPorts_.empty()) return Error::New("invalid port");

  auto realmOpt = DecodeRealm(o.RealmOpts);
  if (!realmOpt) return realmOpt.error();
  std::optional<transport::hysteria2::realm::Options> realm;
  if (realmOpt->Enable) {
    auto r = RealmOptions(*realmOpt, a->GetDialer());
    if (!r) return r.error();
    realm = std::move(*r);
  }
  if (realm && !a->hopPorts_.empty()) return Error::New("realm and port hopping are mutually exclusive");
  if (gecko) {
    auto checked = hy2::CheckGecko(*gecko);
    if (!checked) return checked.error();
    gecko = *checked;
  }

  hy2::ClientConfig cfg;
  cfg.auth = o.Password;
  cfg.sendBPS = a->up_;
  cfg.receiveBPS = a->down_;
  cfg.udpMTU = static_cast<size_t>(o.UdpMTU);
  cfg.handshakeTimeout = std::chrono::seconds(o.HandshakeTimeout);
  cfg.congestionHook = [cwnd = o.CWND, profile = o.BBRProfile](const quic::ConnectionPtr& qc) {
    tc::SetCongestionController(*qc, "bbr", cwnd, profile);
  };
  std::weak_ptr<Hysteria2> weak = a;
  auto packetDialer = std::make_shared<PacketDialer>(a->GetDialer(), salamander, gecko,
                                                     PacketDialer::Hopping{a->hopPorts_, a->minHop_, a->maxHop_});
  cfg.dial = [weak, tlsCfg = *tlsCfg, echCfg, qcfg, packetDialer](
                 Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error::New("hysteria2: proxy removed");
    auto qtls = co_await DialTLS(ctx, tlsCfg, echCfg);
    if (!qtls) co_return qtls.error();
    // With a hop list each connection starts at a random port of it.
    std::string addr = self->Addr();
    if (!self->hopPorts_.empty()) {
      uint8_t rnd[2];
      utils::RandomBytes(rnd);
      const uint16_t p = self->hopPorts_[(size_t(rnd[0]) << 8 | rnd[1]) % self->hopPorts_.size()];
      addr = netip::JoinHostPort(self->option_.Server, std::to_string(p));
    }
    const tc::DialQuicOption opt;
    auto d = co_await tc::DialQuic(ctx, addr, self->DialOptions(), packetDialer, *qtls, qcfg, opt);
    if (!d) co_return d.error();
    co_return d->conn;
  };
  if (realm) {
    if (Error e = transport::hysteria2::realm::Check(*realm))
      return Error::WithCause("create control client: " + e.Message(), e);
    // The server is found through the realm: the socket that punched
    // through carries QUIC.
    cfg.dial = [weak, tlsCfg = *tlsCfg, echCfg, qcfg, realm = *realm, salamander, gecko](
                   Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      auto self = weak.lock();
      if (!self) co_return Error::New("hysteria2: proxy removed");
      auto qtls = co_await DialTLS(ctx, tlsCfg, echCfg);
      if (!qtls) co_return qtls.error();
      co_return co_await DialThroughRealm(ctx, self->GetDialer(), realm, salamander, gecko, *qtls, qcfg);
    };
  }
  a->client_ = hy2::Client::New(std::move(cfg));
  return a;
}

asio::awaitable<Result<constant::ConnPtr>> Hysteria2::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto c = co_await client_->TCP(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(Context::Ptr ctx,
                                                                               constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  auto pc = co_await client_->UDP(std::move(ctx));
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), shared_from_this());
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "hysteria2", MakeConstructor<Hysteria2Option>(NewHysteria2));

}  // namespace veltrane::adapter::outbound::hysteria2
