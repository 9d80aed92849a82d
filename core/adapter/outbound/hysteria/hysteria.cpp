#include "core/adapter/outbound/hysteria/hysteria.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/base64/base64.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/utils/utils.h"
#include "core/component/quictls/quictls.h"
#include "core/transport/hysteria/congestion/brutal.h"

namespace veltrane::adapter::outbound::hysteria {

namespace hy = transport::hysteria;

void HysteriaOption::Describe(structure::Record<HysteriaOption>& r) {
  DescribeServer(r);
  r.Field("Ports", &HysteriaOption::Ports, R"(proxy:"ports,omitempty")");
  r.Field("Protocol", &HysteriaOption::Protocol, R"(proxy:"protocol,omitempty")");
  r.Field("ObfsProtocol", &HysteriaOption::ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")");
  r.Field("Up", &HysteriaOption::Up, R"(proxy:"up")");
  r.Field("UpSpeed", &HysteriaOption::UpSpeed, R"(proxy:"up-speed,omitempty")");
  r.Field("Down", &HysteriaOption::Down, R"(proxy:"down")");
  r.Field("DownSpeed", &HysteriaOption::DownSpeed, R"(proxy:"down-speed,omitempty")");
  r.Field("Auth", &HysteriaOption::Auth, R"(proxy:"auth,omitempty")");
  r.Field("AuthString", &HysteriaOption::AuthString, R"(proxy:"auth-str,omitempty")");
  r.Field("Obfs", &HysteriaOption::Obfs, R"(proxy:"obfs,omitempty")");
  r.Field("SNI", &HysteriaOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ECHOpts", &HysteriaOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Embed("TLSOptions", &HysteriaOption::TLSOpts);
  r.Field("ALPN", &HysteriaOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("ReceiveWindowConn", &HysteriaOption::ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")");
  r.Field("ReceiveWindow", &HysteriaOption::ReceiveWindow, R"(proxy:"recv-window,omitempty")");
  r.Field("DisableMTUDiscovery", &HysteriaOption::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")");
  r.Field("FastOpen", &HysteriaOption::FastOpen, R"(proxy:"fast-open,omitempty")");
  r.Field("HopInterval", &HysteriaOption::HopInterval, R"(proxy:"hop-interval,omitempty")");
}

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Error::Format("invaild upload speed: {}", Up);
  uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Error::Format("invaild download speed: {}", Down);
  if (UpSpeed) up = uint64_t(UpSpeed) * 125000;
  if (DownSpeed) down = uint64_t(DownSpeed) * 125000;
  return std::pair{up, down};
}

namespace {

// Lent to the client for one call: the sockets come from the adapter's
// dialer (binding, routing mark), the server is resolved under its IP
// preference, and the TLS settings get their ECH step at that point.
class PacketDialer final : public hy::PacketDialer {
 public:
  PacketDialer(std::shared_ptr<Hysteria> a, Context::Ptr ctx) : a_(std::move(a)), ctx_(std::move(ctx)) {}

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(const net::Address& remote) override {
    co_return co_await a_->GetDialer()->ListenPacket(ctx_, "udp", "", remote.AddrPort());
  }

  asio::awaitable<Result<net::Address>> RemoteAddr(const std::string& hostport) override {
    auto ap = co_await resolveUDPAddr(ctx_, "udp", hostport, a_->Prefer());
    if (!ap) co_return ap.error();
    if (auto ech = a_->ECHConfig()) {
      // The QUIC layer takes no ECH: the dial fails with its error.
      tls::Config copy = *a_->TLSConfig();
      if (Error e = co_await ech::ClientHandle(ech, ctx_, copy)) co_return e;
      if (auto q = quictls::FromTLSConfig(copy); !q) co_return q.error();
    }
    co_return net::Address::UDP(*ap);
  }

 private:
  std::shared_ptr<Hysteria> a_;
  Context::Ptr ctx_;
};

}  // namespace

Hysteria::Hysteria(const BaseOption& base, HysteriaOption option) : Base(base), option_(std::move(option)) {}

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option) {
  BaseOption b = NewBaseOption(option, constant::AdapterType::kHysteria, true);
  b.TFO = option.FastOpen;
  b.MPTCP = false;
  auto a = std::make_shared<Hysteria>(b, std::move(option));
  auto& o = a->option_;

  const std::string serverName = o.SNI.empty() ? o.Server : o.SNI;
  auto tlsCfg = NewClientTLSConfig(serverName, o.TLSOpts,
                                   o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN);
  if (!tlsCfg) return tlsCfg.error();
  (*tlsCfg)->MinVersion = tls::VersionTLS13;
  a->tlsConfig_ = *tlsCfg;
  const yaml::Value none;
  auto state = ParseSecurityState(SecurityLayerRecords{o.ECHOpts, none, none, none, none}, serverName, "");
  if (!state) return state.error();
  a->echConfig_ = state->ech;

  auto& c = a->clientOpt_;
  c.quic.keepAlivePeriod = std::chrono::seconds(10);
  c.quic.disablePathMTUDiscovery = o.DisableMTUDiscovery;
  c.quic.enableDatagrams = true;

  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = std::string(hy::kProtocolUDP);
  if (o.HopInterval == 0) o.HopInterval = 10;
  if (o.ReceiveWindowConn == 0) {
    c.quic.initialStreamReceiveWindow = 1'572'864;
    c.quic.maxStreamReceiveWindow = 15'728'640;
  } else {
    c.quic.initialStreamReceiveWindow = c.quic.maxStreamReceiveWindow = o.ReceiveWindowConn;
  }
  if (o.ReceiveWindow == 0) {
    c.quic.initialConnectionReceiveWindow = 6'710'886;
    c.quic.maxConnectionReceiveWindow = 67'108'864;
  } else {
    c.quic.initialConnectionReceiveWindow = c.quic.maxConnectionReceiveWindow = o.ReceiveWindow;
  }

  c.auth = o.AuthString;
  if (!o.Auth.empty()) {
    auto d = base64::Decode(o.Auth);
    if (!d) return d.error();
    c.auth = std::move(*d);
  }
  if (!o.Obfs.empty()) c.obfuscator = std::make_shared<hy::XPlusObfuscator>(std::vector<uint8_t>(o.Obfs.begin(), o.Obfs.end()));
  auto speed = o.Speed();
  if (!speed) return speed.error();
  c.sendBPS = speed->first;
  c.recvBPS = speed->second;
  c.serverAddr = a->Addr();
  c.serverPorts = o.Ports;
  c.protocol = o.Protocol;
  c.congestionFactory = [](uint64_t refBPS) -> std::unique_ptr<quic::CongestionControl> {
    return std::make_unique<hy::BrutalSender>(static_cast<int64_t>(refBPS));
  };
  c.hopInterval = std::chrono::seconds(o.HopInterval);
  c.fastOpen = o.FastOpen;
  // ECH is applied when the server is resolved for a dial (below); the
  // settings without it are fixed here.
  auto qtls = quictls::FromTLSConfig(*a->tlsConfig_);
  if (!qtls) return qtls.error();
  c.tls = *qtls;
  a->SetDialer(o.Basic.NewDialer(a->DialOptions()));
  a->client_ = hy::Client::New(c);
  return a;
}

asio::awaitable<Result<constant::ConnPtr>> Hysteria::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto d = std::make_shared<PacketDialer>(std::static_pointer_cast<Hysteria>(shared_from_this()), Context::Background());
  auto c = co_await client_->DialTCP(metadata->String(), metadata->DstPort, d);
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(Context::Ptr ctx,
                                                                              constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  auto d = std::make_shared<PacketDialer>(std::static_pointer_cast<Hysteria>(shared_from_this()), Context::Background());
  auto pc = co_await client_->DialUDP(d);
  if (!pc) co_return pc.error();
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), shared_from_this());
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "hysteria", MakeConstructor<HysteriaOption>(NewHysteria));

}  // namespace veltrane::adapter::outbound::hysteria
