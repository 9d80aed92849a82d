#include "core/adapter/outbound/trusttunnel/trusttunnel.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/net/packet/enhance.h"

namespace veltrane::adapter::outbound::trusttunnel {

namespace tt = transport::trusttunnel;

void TrustTunnelOption::Describe(structure::Record<TrustTunnelOption>& r) {
  DescribeServer(r);
  r.Field("UserName", &TrustTunnelOption::UserName, R"(proxy:"username,omitempty")");
  r.Field("Password", &TrustTunnelOption::Password, R"(proxy:"password,omitempty")");
  r.Field("ALPN", &TrustTunnelOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("SNI", &TrustTunnelOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ECHOpts", &TrustTunnelOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("ClientFingerprint", &TrustTunnelOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  r.Embed("TLSOptions", &TrustTunnelOption::TLSOpts);
  r.Field("UDP", &TrustTunnelOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("HealthCheck", &TrustTunnelOption::HealthCheck, R"(proxy:"health-check,omitempty")");
  r.Field("Quic", &TrustTunnelOption::Quic, R"(proxy:"quic,omitempty")");
  r.Field("CongestionController", &TrustTunnelOption::CongestionController,
          R"(proxy:"congestion-controller,omitempty")");
  r.Field("CWND", &TrustTunnelOption::CWND, R"(proxy:"cwnd,omitempty")");
  r.Field("BBRProfile", &TrustTunnelOption::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  r.Field("MaxConnections", &TrustTunnelOption::MaxConnections, R"(proxy:"max-connections,omitempty")");
  r.Field("MinStreams", &TrustTunnelOption::MinStreams, R"(proxy:"min-streams,omitempty")");
  r.Field("MaxStreams", &TrustTunnelOption::MaxStreams, R"(proxy:"max-streams,omitempty")");
}

TrustTunnel::TrustTunnel(const BaseOption& base, TrustTunnelOption option) : Base(base), option_(std::move(option)) {}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option) {
  BaseOption b = NewBaseOption(option, constant::AdapterType::kTrustTunnel, option.UDP);
  auto a = std::make_shared<TrustTunnel>(b, std::move(option));
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  const auto& o = a->option_;
  const std::string host = o.SNI.empty() ? o.Server : o.SNI;
  const yaml::Value none;
  const SecurityLayerRecords records{o.ECHOpts, none, none, none, none};
  auto state = ParseSecurityState(records, host, o.ClientFingerprint);
  if (!state) return state.error();
  tt::ClientOptions& c = a->clientOptions_;
  c.Dialer = [d = a->GetDialer()](Context::Ptr ctx, const std::string& addr) -> asio::awaitable<Result<net::ConnPtr>> {
    auto conn = co_await d->DialContext(std::move(ctx), "tcp", addr);
    if (!conn) co_return conn.error();
    co_return net::ConnPtr(*conn);
  };
  // HTTP/3: sockets through the same dialer, with the outbound's options.
  c.PacketDialer = transport::tuic::common::NewPacketDialer(a->GetDialer());
  std::weak_ptr<TrustTunnel> weak = a;
  c.DialOptions = [weak]() -> std::vector<dialer::Option> {
    auto self = weak.lock();
    if (!self) return {};
    return self->DialOptions();
  };
  c.Server = a->Addr();
  c.Username = o.UserName;
  c.Password = o.Password;
  c.TLSConfig = MakeTLSRecord(host, o.TLSOpts, o.ClientFingerprint, o.ALPN, *state);
  c.QUIC = o.Quic;
  c.QUICCongestionControl = o.CongestionController;
  c.QUICCwnd = o.CWND;
  c.QUICBBRProfile = o.BBRProfile;
  c.HealthCheck = o.HealthCheck;
  c.MaxConnections = o.MaxConnections;
  c.MinStreams = o.MinStreams;
  c.MaxStreams = o.MaxStreams;
  auto pool = tt::PoolClient::New(Context::Background(), c);
  if (!pool) return pool.error();
  a->client_ = *pool;
  return a;
}

asio::awaitable<Result<constant::ConnPtr>> TrustTunnel::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto c = co_await client_->Dial(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(Context::Ptr ctx,
                                                                                 constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  auto pc = co_await client_->ListenPacket(std::move(ctx));
  if (!pc) co_return pc.error();
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), shared_from_this());
}

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "trusttunnel", MakeConstructor<TrustTunnelOption>(NewTrustTunnel));

}  // namespace veltrane::adapter::outbound::trusttunnel
